// Control of the host kernel: set-up and shutdown, runs, the idle step that moves
// simulated time, pacing and the runaway guard.
#include "platform/kernel/host/simulation.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/host/internal.h"
#include "platform/kernel/host/outside_input_internal.h"

namespace kernel::host {

namespace {
Kernel& k() { return kernel_or_halt(); }

// Waits for the wall clock to catch up with simulated time `t` under the speed factor.
// False when outside input cut the wait short: the clock then reads the paced time.
bool pace(Kernel& k, uint64_t t) {
  if (k.config.speed <= 0.0 || t == sim::kNever) return true;
  const double wall_us = static_cast<double>(t - k.sim_origin) / k.config.speed;
  const auto target = k.wall_origin + std::chrono::microseconds(static_cast<int64_t>(wall_us));
  if (std::chrono::steady_clock::now() >= target) return true;
  k.pacing.store(true, std::memory_order_relaxed);
  const bool interrupted = wait_wall_clock(target);
  k.pacing.store(false, std::memory_order_relaxed);
  if (!interrupted) return true;
  const std::chrono::duration<double, std::micro> wall = std::chrono::steady_clock::now() - k.wall_origin;
  const uint64_t paced = k.sim_origin + static_cast<uint64_t>(wall.count() * k.config.speed);
  k.clock.advance_to(paced < t ? paced : t);
  return false;
}

// The processor clock of the calling OS thread (the wall clock where there is none).
clockid_t own_cpu_clock() {
  clockid_t clock;
  return pthread_getcpuclockid(pthread_self(), &clock) == 0 ? clock : CLOCK_MONOTONIC;
}

uint64_t clock_us(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Counts the processor time the controller's thread spends in a run without a kernel
// call; wall time would also count the time a loaded machine keeps the process waiting.
void watch_for_runaway(Kernel* k) {
  uint64_t last = k->progress.load();
  clockid_t last_clock = k->controller_cpu_clock.load();
  uint64_t last_cpu = clock_us(last_clock);
  uint64_t still_us = 0;
  const uint64_t limit_us = static_cast<uint64_t>(k->config.runaway_seconds) * 1000000;
  std::unique_lock<std::mutex> lock(k->watcher_mutex);
  while (!k->watcher_wake.wait_for(lock, std::chrono::seconds(1), [k] { return k->watcher_stop; })) {
    const uint64_t now = k->progress.load(std::memory_order_relaxed);
    const clockid_t clock = k->controller_cpu_clock.load(std::memory_order_relaxed);
    const uint64_t cpu = clock_us(clock);
    const bool busy = k->in_run && !k->pacing.load(std::memory_order_relaxed);
    const bool stuck = busy && now == last && clock == last_clock && cpu >= last_cpu;
    still_us = stuck ? still_us + (cpu - last_cpu) : 0;
    last = now;
    last_clock = clock;
    last_cpu = cpu;
    if (still_us < limit_us) continue;
    Thread* t = k->watched.load(std::memory_order_relaxed);
    const char* who = k->watched_isr.load() ? "interrupt" : (t != nullptr ? t->name : "idle");
    fprintf(stderr, "kernel: runaway: \"%s\" computed %u s without a kernel call\n", who,
            static_cast<unsigned>(still_us / 1000000));
    fflush(stderr);
    abort();
  }
}

// Threads still waiting are never continued: their stacks simply go.
void discard_thread(Thread* t) {
  t->stack.release();
  delete t;
}
}  // namespace

bool idle_step() {
  Kernel& k = *g_kernel;
  if (k.done != nullptr && (*k.done)()) {
    k.done_reached = true;
    return false;
  }
  take_outside_input(k.clock);
  const uint64_t next = k.clock.events().next_time();
  const bool past_deadline = next > k.deadline;
  if (!pace(k, past_deadline ? k.deadline : next)) {
    take_outside_input(k.clock);
    run_interrupts();
    return true;
  }
  if (past_deadline) {
    k.clock.advance_to(k.deadline);
    return false;
  }
  k.clock.advance_to(next);
  run_interrupts();
  return true;
}

Simulation::Simulation(const Config& config) {
  if (g_kernel != nullptr) halt("a simulation already runs");
  Kernel* kp = new Kernel(config);
  g_kernel = kp;
  g_lock_depth = 0;
  const size_t main_size = kBoardMainRam * config.memory_factor;
  const size_t ccm_size = kBoardCcmRam * config.memory_factor;
  kp->main_arena = static_cast<uint8_t*>(std::aligned_alloc(64, main_size));
  kp->ccm_arena = static_cast<uint8_t*>(std::aligned_alloc(64, ccm_size));
  if (kp->main_arena == nullptr || kp->ccm_arena == nullptr) halt("no host memory for the RAM regions");
  memset(kp->main_arena, 0, main_size);
  memset(kp->ccm_arena, 0, ccm_size);
  memory_init(MemoryRegion{kp->main_arena, main_size}, MemoryRegion{kp->ccm_arena, ccm_size},
              kp->main_arena, main_size, config.memory_factor);
  size_t isr_stack = kBoardInterruptStack * config.stack_factor;
  if (isr_stack < config.min_stack) isr_stack = config.min_stack;
  if (!kp->isr_stack.allocate(isr_stack)) halt("no host memory for the interrupt stack");
  init_interrupt_context(*kp);
  kp->controller_cpu_clock = own_cpu_clock();
  kp->watcher = std::thread(watch_for_runaway, kp);
}

Simulation::~Simulation() {
  Kernel* kp = g_kernel;
  {
    std::lock_guard<std::mutex> lock(kp->watcher_mutex);
    kp->watcher_stop = true;
  }
  kp->watcher_wake.notify_all();
  kp->watcher.join();
  while (kp->registry_head != nullptr) {
    Thread* t = kp->registry_head;
    kp->registry_head = t->reg_next;
    discard_thread(t);
  }
  for (Thread* t : kp->ended) discard_thread(t);
  kp->isr_stack.release();
  memory_init(MemoryRegion{}, MemoryRegion{}, nullptr, 0, 1);
  std::free(kp->main_arena);
  std::free(kp->ccm_arena);
  g_kernel = nullptr;
  g_lock_depth = 0;
  delete kp;
}

Thread* Simulation::start(ThreadFunction main, void* arg, const char* name, Priority priority,
                          size_t stack_size) {
  Thread* t = new_thread(stack_size, name, priority, main, arg);
  if (t == nullptr) halt("cannot start the main thread");
  return t;
}

namespace {
void run(Kernel& k, uint64_t us, const std::function<bool()>* done) {
  if (k.in_run) halt("run started from inside a run");
  if (g_lock_depth != 0) halt("run started inside the system lock");
  k.deadline = us > sim::kNever - k.clock.now() ? sim::kNever : k.clock.now() + us;
  k.done = done;
  k.done_reached = false;
  k.sim_origin = k.clock.now();
  k.wall_origin = std::chrono::steady_clock::now();
  k.controller_cpu_clock = own_cpu_clock();
  k.in_run = true;
  k.active = &k.controller;
  transfer_from(&k.controller, false);
  k.in_run = false;
  k.done = nullptr;
  k.current = nullptr;
}
}  // namespace

void Simulation::run_for(uint64_t us) { run(k(), us, nullptr); }

bool Simulation::run_until(const std::function<bool()>& done, uint64_t max_us) {
  run(k(), max_us, &done);
  return k().done_reached;
}

uint64_t Simulation::now() const { return k().clock.now(); }
sim::Clock& Simulation::clock() { return k().clock; }
const Config& Simulation::config() const { return k().config; }

sim::Clock& clock() { return k().clock; }
bool running() { return g_kernel != nullptr; }

void charge_time(uint32_t us) {
  if (!in_sys_lock()) halt("time charged outside the system lock");
  k().clock.advance_by(us);
}

}  // namespace kernel::host
