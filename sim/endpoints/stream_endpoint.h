// The base of endpoints served by an OS thread of their own: a TCP socket, the
// terminal, a pty. The thread moves bytes between file descriptors and two buffers;
// new input reaches the board as outside input of the kernel (stamped with the paced
// time), and output is queued so that the board never waits for the outside.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/endpoints/endpoint.h"

namespace sim {

class StreamEndpoint : public Endpoint {
 public:
  // Input held for the board before the thread stops reading (the peer then waits);
  // output held for the peer before further output is dropped.
  static constexpr size_t kInputLimit = 64 * 1024;
  static constexpr size_t kOutputLimit = 1024 * 1024;

  ~StreamEndpoint() override;
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;

  size_t read(uint8_t* data, size_t n) override;
  size_t available() override;
  void write(const uint8_t* data, size_t n) override;

  // Whether a peer is there to talk to.
  bool connected() const { return out_fd_.load() >= 0; }

 protected:
  StreamEndpoint();

  // Starts the thread. With a listening socket the thread accepts one peer at a time
  // and goes back to listening when it leaves; otherwise it serves `in_fd`/`out_fd`
  // until the input ends.
  void start(int listen_fd, int in_fd, int out_fd);
  // Stops the thread; the subclass closes its descriptors afterwards.
  void stop();

 private:
  void serve();
  void accept_peer();
  void drop_peer();
  bool read_input();
  bool flush_output();
  void wake();
  static void deliver(void* self);

  std::thread thread_;
  int wake_pipe_[2] = {-1, -1};
  int listen_fd_ = -1;
  std::atomic<int> in_fd_{-1};
  std::atomic<int> out_fd_{-1};
  bool accepted_ = false;  // in_fd_ is a peer socket this endpoint accepted
  std::atomic<bool> stopping_{false};
  std::atomic<bool> delivery_pending_{false};

  std::mutex mutex_;
  std::deque<uint8_t> input_;
  std::vector<uint8_t> output_;
};

}  // namespace sim
