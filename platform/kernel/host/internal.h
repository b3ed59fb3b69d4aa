// Internal state of the host kernel, shared by its source files.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/kernel/host/context.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/scheduling.h"
#include "sim/clock/clock.h"

namespace kernel::host {

using State = ThreadState;

}  // namespace kernel::host

struct kernel::Thread : kernel::host::Context {
  char name[kThreadNameLength + 1] = {};
  Priority base = kLowestPriority;
  Priority prio = kLowestPriority;  // running priority
  kernel::host::State state = kernel::host::State::ready;

  // Links in the ready queue or in the wait queue of a mutex or semaphore.
  Thread* next = nullptr;
  Thread* prev = nullptr;
  void* wait_object = nullptr;  // Mutex*, Semaphore* or ThreadReference* waited on
  Mutex* owned = nullptr;       // mutexes held, most recent first
  Message message = kMsgOk;
  sim::EventId timeout = sim::kNoEvent;
  EventMask events_pending = 0;
  EventMask events_waited = 0;
  uint32_t clock_reads = 0;  // since it last gave up the processor
  bool overflow_reported = false;

  // Registry links, creation order.
  Thread* reg_next = nullptr;
  Thread* reg_prev = nullptr;

  ThreadFunction fn = nullptr;
  void* arg = nullptr;
  void* heap_block = nullptr;  // working area to give back when it ends
  kernel::host::HostStack stack;
};

namespace kernel::host {

using ReadyQueue = scheduling::ReadyQueue<Thread>;
using scheduling::wait_queue_insert;
using scheduling::wait_queue_remove;

struct Kernel {
  explicit Kernel(const Config& c) : config(c) {}

  Config config;
  sim::Clock clock;
  ReadyQueue ready;
  Thread* current = nullptr;  // running thread; null while idle or paused
  bool isr = false;
  Context controller;         // the OS thread that runs the simulation
  Context* active = nullptr;  // the context whose stack is in use during a run

  scheduling::Registry<Thread> registry;
  std::vector<Thread*> ended;  // records and stacks given back at shutdown

  // The present run.
  std::atomic<bool> in_run{false};
  uint64_t deadline = 0;
  const std::function<bool()>* done = nullptr;
  bool done_reached = false;
  std::chrono::steady_clock::time_point wall_origin;
  uint64_t sim_origin = 0;

  // Interrupt context: its own stack, entered from whichever context holds the baton
  // and left back to it.
  HostStack isr_stack;
  Context isr_context;
  Context* isr_return = nullptr;

  // Memory regions.
  uint8_t* main_arena = nullptr;
  uint8_t* ccm_arena = nullptr;

  // Runaway guard: the process's watcher thread checks that kernel calls keep coming
  // while the controller's OS thread (whose processor clock this is) computes.
  std::atomic<uint64_t> progress{0};
  std::atomic<clockid_t> controller_cpu_clock{CLOCK_MONOTONIC};
  std::atomic<bool> pacing{false};
  std::atomic<Thread*> watched{nullptr};
  std::atomic<bool> watched_isr{false};

  StackOverflowHook overflow_hook = nullptr;
};

extern Kernel* g_kernel;
extern uint32_t g_lock_depth;

// Scheduling core (scheduler.cpp).
void ready_tail(Thread* t);
void make_ready(Thread* t, Message msg);  // ends a wait: cancels its time-out, queues it
void request_reschedule();                // switch now if allowed, else when allowed
void preempt_if_needed();
void block_current(State state, void* object, Interval timeout);  // waits; sets message
void transfer_from(Context* self, bool final);  // final: self has ended
void end_running_thread();  // the running thread's function returned
bool idle_step();          // all wait: jump to the next due time; false ends the run
void run_interrupts();
inline void update_priority(Thread* t) { scheduling::update_priority(g_kernel->ready, t); }
void note_progress();
const char* context_name();

// Creates and readies a thread with a host stack sized for `working_area` bytes.
Thread* new_thread(size_t working_area, const char* name, Priority priority, ThreadFunction fn, void* arg);
void init_interrupt_context(Kernel& k);

// Call class checks; halt with a message on misuse.
void require_blocking_allowed(const char* call);
void require_thread(const char* call);
void require_isr_class(const char* call);
Kernel& kernel_or_halt();

// What the shared call bodies need of this kernel.
struct Core {
  using Thread = kernel::Thread;
  static Thread* current() { return g_kernel->current; }
  static void make_ready(Thread* t, Message msg) { host::make_ready(t, msg); }
  static void update_priority(Thread* t) { host::update_priority(t); }
  static void block(State state, void* object, Interval timeout) { block_current(state, object, timeout); }
  static void require_blocking_allowed(const char* call) { host::require_blocking_allowed(call); }
};

}  // namespace kernel::host
