/*
 * Checks the byte endpoints against peers of three kinds: a real loopback socket, a real
 * pseudo-terminal and a script on simulated time. Endpoint input arrives through a callback given
 * to attach(), which Reader uses to drain the endpoint and note the simulated time. With a real
 * peer the simulation is stepped until a condition holds, because the bytes arrive in wall time;
 * the scripted stream needs no such wait, so its times are compared exactly. One further test
 * posts input from another thread and checks the simulated time at which it runs.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/kernel/host/outside_input.h"
#include "platform/kernel/host/simulation.h"
#include "sim/endpoints/scripted_stream.h"
#include "sim/endpoints/tcp_endpoint.h"
#include "sim/endpoints/terminal_endpoints.h"

namespace {

using kernel::host::Simulation;

// How long a wait for the other side of a real socket or terminal may take on a loaded
// machine before it fails.
constexpr int kWallWaitMs = 30000;

// Runs the simulation in small steps until `done` or the wall wait has passed; the
// other side of the endpoint is a real socket, so its bytes take wall time to come.
bool run_until_wall(Simulation& sim, const std::function<bool()>& done) {
  // The limit is on the wall clock, since simulated time says nothing about how long a real peer
  // has had.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWallWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    sim.run_for(100);
    std::this_thread::yield();
  }
  return true;
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Collects until `n` bytes are in, as a stream may hand them over in pieces. A timeout, a closed
// peer or an error ends it early with a short string, which then fails the caller's comparison.
std::string receive(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWallWaitMs) <= 0) break;
    char buf[256];
    const ssize_t r = read(fd, buf, sizeof(buf));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Takes the endpoint's input as a port model would, noting the time it was told.
struct Reader {
  sim::Endpoint* endpoint;
  std::string got;
  uint64_t told_at = 0;
  // Reads until the endpoint has nothing left, so input longer than the 64-byte buffer is taken in
  // several rounds within one call. It is static and gets its Reader through `p`, to fit the plain
  // function pointer attach() takes.
  static void ready(void* p) {
    Reader* r = static_cast<Reader*>(p);
    r->told_at = kernel::host::clock().now();
    uint8_t buf[64];
    size_t n;
    while ((n = r->endpoint->read(buf, sizeof(buf))) > 0) r->got.append(reinterpret_cast<char*>(buf), n);
  }
};

TEST(TcpEndpoint, ListensOnLoopbackAndSurvivesAPeerThatLeaves) {
  Simulation sim;
  sim::TcpEndpoint tcp(0);
  ASSERT_TRUE(tcp.listening()) << tcp.error();
  Reader reader{&tcp, {}, 0};
  tcp.attach(Reader::ready, &reader);
  // Input is stamped with the simulated time it is taken at, which has moved by then.
  constexpr uint64_t kStartUs = 1000;
  sim.run_for(kStartUs);

  // The second round shows that the endpoint still accepts a peer after the first has gone.
  for (const std::string text : {"first peer", "second peer"}) {
    const int fd = connect_to(tcp.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run_until_wall(sim, [&] { return tcp.connected(); }));
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(run_until_wall(sim, [&] { return reader.got == text; }));
    EXPECT_GE(reader.told_at, kStartUs) << "taken in interrupt context on simulated time";

    const std::string reply = "echo:" + text;
    tcp.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    EXPECT_EQ(receive(fd, reply.size()), reply);
    close(fd);
    // Without this wait, connected() could still be true for the old peer when the next round
    // checks it.
    ASSERT_TRUE(run_until_wall(sim, [&] { return !tcp.connected(); }));
    // The wait above compares the whole of `got`, so text left from the first peer would keep the
    // second round from ever matching.
    reader.got.clear();
    reader.told_at = 0;
  }
}

TEST(TcpEndpoint, RefusesAPortInUse) {
  sim::TcpEndpoint first(0);
  ASSERT_TRUE(first.listening());
  sim::TcpEndpoint second(first.port());
  EXPECT_FALSE(second.listening());
  EXPECT_NE(second.error().find("127.0.0.1"), std::string::npos);
}

TEST(PtyEndpoint, RawBytesBothWaysThroughItsPath) {
  Simulation sim;
  sim::PtyEndpoint pty;
  if (!pty.opened()) GTEST_SKIP() << "no pseudo-terminals here: " << pty.error();
  // rfind() with position 0 matches only at the start, which makes this a prefix test.
  ASSERT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  Reader reader{&pty, {}, 0};
  pty.attach(Reader::ready, &reader);
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);

  // No line editing or newline translation either way.
  const std::string text = "ab\r\x03\x7f\n";
  // In a terminal's line-editing mode 0x03 would raise an interrupt, 0x7F erase a character and a
  // carriage return could turn into a newline, so an exact match shows raw mode.
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(run_until_wall(sim, [&] { return reader.got == text; })) << reader.got.size();
  // The explicit length keeps the zero byte and the 0xFF after it, which a plain C string would
  // cut off.
  const std::string reply("ok\n\0\xff", 5);
  pty.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  EXPECT_EQ(receive(fd, reply.size()), reply);
  close(fd);
}

TEST(OutsideInput, RunsAtTheCurrentSimulatedTime) {
  Simulation sim;
  sim.run_for(5000);
  uint64_t ran_at = 0;
  std::thread outside([&] {
    // The added 1 makes a run at time 0 differ from never having run; here 5000 becomes 5001.
    kernel::host::post_outside_input([](void* p) { *static_cast<uint64_t*>(p) = kernel::host::clock().now() + 1; },
                                     &ran_at);
  });
  // Joined before the simulation goes on, so the input is already posted when run_for() starts.
  outside.join();
  sim.run_for(10);
  EXPECT_EQ(ran_at, 5001u);
}

// The texts are fed in reverse order of time. At 1500 only the one for 1000 has come, stamped 1000
// and not 1500; the write after another 1000 us is recorded at 2500.
TEST(ScriptedStream, DeliversAtFixedTimesAndRecordsOutputTimes) {
  Simulation sim;
  sim::ScriptedStream stream;
  Reader reader{&stream, {}, 0};
  stream.attach(Reader::ready, &reader);
  stream.feed_at(2000, "later");
  stream.feed_at(1000, "early ");
  sim.run_for(1500);
  EXPECT_EQ(reader.got, "early ");
  EXPECT_EQ(reader.told_at, 1000u);
  sim.run_for(1000);
  EXPECT_EQ(reader.got, "early later");
  const uint8_t out[2] = {'o', 'k'};
  stream.write(out, 2);
  EXPECT_EQ(stream.sent_text(), "ok");
  EXPECT_EQ(stream.sent_times().back(), 2500u);
}

}  // namespace
