// The host kernel's control side: starts the firmware's threads on simulated time,
// runs them for a while, and shuts them down again.
//
// Every firmware thread has its own stack, and only the holder of a single baton runs:
// one firmware context at a time, as on the board's one core. All of them run on the
// controller's OS thread and hand the baton on by a switch of stacks in user space. The
// simulated clock moves only when every context waits; it then jumps to the earliest
// thread time-out, timer or device event, and everything due at that instant runs in
// interrupt context in (time, posting order). Computation takes no simulated time, so
// the same inputs give the same run.
//
// A Simulation is driven from one outside thread (a test or the program's main), the
// controller. While `run_for`/`run_until` is not executing, every firmware thread waits
// and the controller may inspect and change firmware state freely and make the calls
// that never block (interrupt-class calls, timers, thread creation, forced release,
// queries); blocking calls from it halt. One Simulation at a
// time per process; destroying it ends every firmware thread, so a new one can start
// from scratch (a board reset).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "platform/kernel/kernel.h"
#include "sim/clock/clock.h"

namespace kernel::host {

struct Config {
  // 0: as fast as possible; 1: real time (waits for the wall clock before each jump);
  // other values scale the wall clock.
  double speed = 0.0;
  // The RAM regions are the board's sizes times this.
  uint32_t memory_factor = 4;
  // Host stacks are working-area sizes times this, at least `min_stack` bytes.
  uint32_t stack_factor = 32;
  size_t min_stack = 128 * 1024;
  // A context that holds the baton for this many seconds of processor time without a
  // kernel call aborts the run with its name.
  uint32_t runaway_seconds = 20;
  // Clock reads without blocking after which each read costs 1 us.
  uint32_t spin_reads = 1000;
};

// The board's RAM sizes.
constexpr size_t kBoardMainRam = 128 * 1024;
constexpr size_t kBoardCcmRam = 64 * 1024;
// The board's main thread stack and interrupt stack.
constexpr size_t kBoardMainStack = 7168;
constexpr size_t kBoardInterruptStack = 1536;

class Simulation {
 public:
  explicit Simulation(const Config& config = Config());
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Creates the first firmware thread, as the board's reset code does for `main`. It
  // starts running with the first `run_for`/`run_until`.
  Thread* start(ThreadFunction main, void* arg, const char* name = "main",
                Priority priority = 128, size_t stack_size = kBoardMainStack);

  // Runs until simulated time reaches now + `us`: everything due up to then runs, and
  // the clock then reads exactly that time.
  void run_for(uint64_t us);
  // Runs until `done()` (checked whenever every context waits) or `max_us` has passed.
  // True when `done()` ended it.
  bool run_until(const std::function<bool()>& done, uint64_t max_us);

  uint64_t now() const;
  sim::Clock& clock();
  const Config& config() const;
};

// The running simulation's clock (device models post their interrupts here; the
// callbacks run in interrupt context). Baton holder only. Halts when none runs.
sim::Clock& clock();
bool running();

// Charges `us` of simulated time to the running thread, inside the system lock: the
// time passes while nothing else runs; what falls due meanwhile runs when the lock is
// released.
void charge_time(uint32_t us);

}  // namespace kernel::host
