// Wall time of one simulated second of the board's thread pattern on the host kernel:
// six threads waking at 1 kHz, four at 1 kHz waiting for event flags posted from
// timer callbacks, and a 400 Hz main loop that sleeps to its period and then polls
// every 100 us until its sensor's device event arrives.
#include <chrono>
#include <cstdio>
#include <cstdlib>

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
  sleep(static_cast<Interval>(wait));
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
      sleep(100);
      counters.polls++;
    }
    sample_ready = false;
    counters.main_passes++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seconds = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10;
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
  const auto wall = std::chrono::steady_clock::now() - start;
  const double wall_s = std::chrono::duration<double>(wall).count();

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
