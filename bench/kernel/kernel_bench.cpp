// The host kernel's speed: the cost of one hand-off of the baton by the kernel's
// context switch, against a futex wake-and-wait pair between two OS threads pinned to
// one CPU (the hand-off of a kernel with an OS thread per firmware thread), and the
// wall time of one simulated second of the board's thread pattern: six threads waking
// at 1 kHz, four at 1 kHz waiting for event flags posted from timer callbacks, and a
// 400 Hz main loop that sleeps to its period and then polls every 100 us until its
// sensor's device event arrives.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel/host/context.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace {

using namespace kernel;

constexpr uint64_t kPeriodUs = 1000;
constexpr uint64_t kMainPeriodUs = 2500;
constexpr uint64_t kSampleDelayUs = 730;  // sensor data arrives this long into a period

struct Counters {
  uint64_t wakes = 0;
  uint64_t event_wakes = 0;
  uint64_t main_passes = 0;
  uint64_t polls = 0;
} counters;

// Sleeps to the next multiple of `period`, in waits of at most 16 bits.
void sleep_to_next(uint64_t period) {
  const uint64_t now = now_us();
  const uint64_t wait = period - now % period;
  kernel::sleep(static_cast<Interval>(wait));
}

void periodic(void*) {
  for (;;) {
    sleep_to_next(kPeriodUs);
    counters.wakes++;
  }
}

struct Flagged {
  Thread* thread = nullptr;
  Timer timer;
  static void fire(void* p) {
    auto* f = static_cast<Flagged*>(p);
    signal_events_from_isr(f->thread, 1);
    f->timer.arm(kPeriodUs, fire, p);
  }
};
Flagged flagged[4];

void flag_waiter(void*) {
  for (;;) {
    if (wait_any_events(1, 2000) != 0) counters.event_wakes++;
  }
}

volatile bool sample_ready = false;

void sensor_event(void*) {
  sample_ready = true;
  host::clock().events().post(host::clock().now() + kMainPeriodUs, sensor_event, nullptr);
}

void main_loop(void*) {
  for (;;) {
    sleep_to_next(kMainPeriodUs);
    while (!sample_ready) {
      kernel::sleep(100);
      counters.polls++;
    }
    sample_ready = false;
    counters.main_passes++;
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------------
// Hand-off by the kernel's context switch: a ping-pong between this stack and another.

host::Context here;
host::Context there;

void bounce(host::Context*) {
  for (;;) host::switch_context(&there, &here);
}

double switch_handoff_ns(uint64_t round_trips) {
  host::HostStack stack;
  if (!stack.allocate(64 * 1024)) return 0.0;
  host::prepare_context(&there, stack, bounce);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < round_trips; i++) host::switch_context(&here, &there);
  const double s = seconds_since(start);
  stack.release();
  return s * 1e9 / static_cast<double>(2 * round_trips);
}

// ---------------------------------------------------------------------------------
// Hand-off by a futex: each OS thread wakes the other and waits for its own word, both
// pinned to one CPU and not preempting their waker.

struct Baton {
  std::atomic<uint32_t> go{0};

  long futex(int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&go), op, value, nullptr, nullptr, 0);
  }
  void wake() {
    go.store(1, std::memory_order_release);
    futex(FUTEX_WAKE_PRIVATE, 1);
  }
  void await() {
    while (go.exchange(0, std::memory_order_acquire) == 0) futex(FUTEX_WAIT_PRIVATE, 0);
  }
};

void pin_to(int cpu) {
  sched_param param{};
  sched_setscheduler(0, SCHED_BATCH, &param);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

double futex_handoff_ns(uint64_t round_trips) {
  Baton ping;
  Baton pong;
  const int cpu = sched_getcpu();
  std::thread partner([&] {
    pin_to(cpu);
    for (uint64_t i = 0; i < round_trips; i++) {
      ping.await();
      pong.wake();
    }
  });
  std::chrono::steady_clock::time_point start;
  std::thread leader([&] {
    pin_to(cpu);
    start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < round_trips; i++) {
      ping.wake();
      pong.await();
    }
  });
  leader.join();
  const double s = seconds_since(start);
  partner.join();
  return s * 1e9 / static_cast<double>(2 * round_trips);
}

void report_handoffs() {
  const double by_switch = switch_handoff_ns(5000000);
  const double by_futex = futex_handoff_ns(50000);
  printf("kernel_bench: hand-off by context switch %.1f ns, by futex wake and wait %.1f ns: %.0fx cheaper\n",
         by_switch, by_futex, by_futex / by_switch);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seconds = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10;
  report_handoffs();
  host::Simulation sim;
  static const Priority kPeriodicPriorities[6] = {183, 181, 181, 177, 59, 58};
  static const Priority kFlagPriorities[4] = {181, 181, 176, 60};
  for (Priority p : kPeriodicPriorities) create_thread_from_heap(nullptr, 1520, "periodic", p, periodic, nullptr);
  for (int i = 0; i < 4; i++) {
    flagged[i].thread = create_thread_from_heap(nullptr, 1520, "flags", kFlagPriorities[i], flag_waiter, nullptr);
    flagged[i].timer.arm(static_cast<Interval>(100 + 200 * i), Flagged::fire, &flagged[i]);
  }
  sim.start(main_loop, nullptr, "main", 180);
  host::clock().events().post(kMainPeriodUs + kSampleDelayUs, sensor_event, nullptr);

  sim.run_for(100000);  // warm up: threads started, stacks touched
  const auto start = std::chrono::steady_clock::now();
  sim.run_for(seconds * 1000000);
  const double wall_s = seconds_since(start);

  printf("kernel_bench: %llu simulated s in %.3f wall s: %.1f simulated s per wall s, %.1f ms wall per simulated s\n",
         static_cast<unsigned long long>(seconds), wall_s, static_cast<double>(seconds) / wall_s,
         wall_s * 1000.0 / static_cast<double>(seconds));
  printf("kernel_bench: per simulated s: %llu periodic wakes, %llu flag wakes, %llu main passes, %llu polls\n",
         static_cast<unsigned long long>(counters.wakes / seconds),
         static_cast<unsigned long long>(counters.event_wakes / seconds),
         static_cast<unsigned long long>(counters.main_passes / seconds),
         static_cast<unsigned long long>(counters.polls / seconds));
  return 0;
}
