// Control of the host kernel: set-up and shutdown, runs, the idle step that moves
// simulated time, pacing and the runaway guard.
#include "platform/kernel/host/simulation.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

// The runaway guard of the process: one watcher thread, kept for the life of the
// process, looks once a second at whichever simulation exists. A thread started and
// joined for each simulation costs milliseconds of a loaded machine's scheduling, and
// tests make thousands of simulations.
struct Watcher {
  std::mutex mutex;
  Kernel* kernel = nullptr;  // the simulation watched; null between simulations
  uint64_t generation = 0;   // counts the simulations watched
  uint64_t limit_us = 0;
  pid_t pid = 0;  // of the process whose thread this is
};
// Never freed: its thread outlives every static object.
Watcher* g_watcher = nullptr;

// What the watcher saw of one simulation at its last look.
struct Look {
  uint64_t generation = 0;
  uint64_t progress = 0;
  clockid_t clock = CLOCK_MONOTONIC;
  uint64_t cpu_us = 0;
};

// Counts the processor time the controller's thread spends in a run without a kernel
// call; wall time would also count the time a loaded machine keeps the process waiting.
[[noreturn]] void watch_for_runaway(Watcher* w) {
  Look last;
  uint64_t still_us = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(w->mutex);
    const Kernel* k = w->kernel;
    if (k == nullptr) continue;
    const clockid_t clock = k->controller_cpu_clock.load(std::memory_order_relaxed);
    const Look now{w->generation, k->progress.load(std::memory_order_relaxed), clock, clock_us(clock)};
    const bool busy = k->in_run && !k->pacing.load(std::memory_order_relaxed);
    const bool stuck = busy && now.generation == last.generation && now.progress == last.progress &&
                       now.clock == last.clock && now.cpu_us >= last.cpu_us;
    still_us = stuck ? still_us + (now.cpu_us - last.cpu_us) : 0;
    last = now;
    if (still_us < w->limit_us) continue;
    const Thread* t = k->watched.load(std::memory_order_relaxed);
    const char* who = k->watched_isr.load() ? "interrupt" : (t != nullptr ? t->name : "idle");
    fprintf(stderr, "kernel: runaway: \"%s\" computed %u s without a kernel call\n", who,
            static_cast<unsigned>(still_us / 1000000));
    fflush(stderr);
    abort();
  }
}

// Puts `k` under the process's watcher, which starts with the first simulation of
// the process (a forked child has none of its parent's threads).
void watch(Kernel* k) {
  if (g_watcher == nullptr || g_watcher->pid != getpid()) {
    g_watcher = new Watcher;
    g_watcher->pid = getpid();
    std::thread(watch_for_runaway, g_watcher).detach();
  }
  std::lock_guard<std::mutex> lock(g_watcher->mutex);
  g_watcher->kernel = k;
  g_watcher->generation++;
  g_watcher->limit_us = static_cast<uint64_t>(k->config.runaway_seconds) * 1000000;
}

// A child forked with a simulation has no watcher of it, and the parent's may have been
// locked at the fork.
void unwatch() {
  if (g_watcher->pid != getpid()) return;
  std::lock_guard<std::mutex> lock(g_watcher->mutex);
  g_watcher->kernel = nullptr;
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
  watch(kp);
}

Simulation::~Simulation() {
  Kernel* kp = g_kernel;
  unwatch();
  while (kp->registry.head != nullptr) {
    Thread* t = kp->registry.head;
    kp->registry.head = t->reg_next;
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
