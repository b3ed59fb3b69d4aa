// Internal state of the Cortex-M4F kernel, shared by its source files.
//
// Every kernel structure is changed only with the system lock held: BASEPRI masks the
// kernel-aware interrupts, so a thread and those handlers never see a half-made change.
// Thread switches happen in PendSV, the lowest-priority handler, which runs when the
// lock is released and no other handler is active.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/kernel/scheduling.h"

namespace kernel::target {

using State = ThreadState;

}  // namespace kernel::target

// The thread record sits at the bottom of its working area; the stack is the rest, so
// a stack that overflows runs into the fill-pattern words just above the record.
struct kernel::Thread {
  void* saved_sp = nullptr;  // first member: PendSV stores and loads it
  char name[kThreadNameLength + 1] = {};
  Priority base = kLowestPriority;
  Priority prio = kLowestPriority;
  kernel::target::State state = kernel::target::State::ready;
  bool overflow_reported = false;

  Thread* next = nullptr;  // ready queue or wait queue
  Thread* prev = nullptr;
  void* wait_object = nullptr;
  Mutex* owned = nullptr;
  Message message = kMsgOk;
  EventMask events_pending = 0;
  EventMask events_waited = 0;

  uint64_t wake_at = 0;           // time-out of the present wait, 0 when none
  Thread* timeout_next = nullptr;  // list of waits with a time-out, earliest first

  Thread* reg_next = nullptr;
  Thread* reg_prev = nullptr;

  ThreadFunction fn = nullptr;
  void* arg = nullptr;
  void* heap_block = nullptr;
  Thread* reap_next = nullptr;  // ended threads whose heap block is still to be freed
  uint8_t* stack_base = nullptr;
  size_t stack_size = 0;
};

namespace kernel::target {

constexpr size_t kThreadRecordSize = 128;
static_assert(sizeof(Thread) <= kThreadRecordSize, "the thread record outgrew its reserve");

using ReadyQueue = scheduling::ReadyQueue<Thread>;
using scheduling::wait_queue_insert;
using scheduling::wait_queue_remove;

struct Kernel {
  ReadyQueue ready;
  Thread* current = nullptr;  // the thread on the processor (the idle thread when none)
  Thread* idle = nullptr;
  uint32_t lock_depth = 0;
  scheduling::Registry<Thread> registry;
  Thread* timeouts = nullptr;  // waits with a time-out, earliest first
  Timer* timers = nullptr;     // armed timers, earliest first
  Thread* reap = nullptr;      // ended threads with a heap block to free
  StackOverflowHook overflow_hook = nullptr;
  StackView interrupt_stack;
};

extern Kernel g_kernel;
// The call that broke a call-class rule, for the debugger after a halt.
extern const char* volatile g_halt_call;
extern const char* volatile g_halt_reason;  // the reason of the last halt
extern volatile uint64_t g_idle_us;  // time the idle thread has waited, for a debugger

// Scheduling core (scheduler.cpp); all with the system lock held.
void ready_tail(Thread* t);
void make_ready(Thread* t, Message msg);
void reschedule();  // pends a switch when the running thread is no longer the best
void block_current(State state, void* object, Interval timeout);
void switch_away();  // the running thread gives up the processor (state set by the caller)
void wait_timed_out(Thread* t);
inline void update_priority(Thread* t) { scheduling::update_priority(g_kernel.ready, t); }
void require_blocking_allowed(const char* call);
// The same from inside the call's own system lock, which the wait releases.
void require_blocking_allowed_in_call(const char* call);
void require_thread(const char* call);
void reap_ended_threads();
Thread* choose_next();  // PendSV's choice of the thread to run

// What the shared call bodies need of this kernel; the calls hold the system lock.
struct Core {
  using Thread = kernel::Thread;
  static Thread* current() { return g_kernel.current; }
  static void make_ready(Thread* t, Message msg) { target::make_ready(t, msg); }
  static void update_priority(Thread* t) { target::update_priority(t); }
  static void block(State state, void* object, Interval timeout) { block_current(state, object, timeout); }
  static void require_blocking_allowed(const char* call) { require_blocking_allowed_in_call(call); }
};

}  // namespace kernel::target

namespace kernel {
// Access to the private state of timers.
struct TimerAccess {
  static uint64_t& due(Timer* t) { return t->pending_.handle; }
  static Timer*& next(Timer* t) { return t->pending_.next; }
  static void expire(Timer* t) {
    t->pending_.handle = 0;  // before the callback, which may arm it again
    t->pending_.next = nullptr;
    t->callback_(t->arg_);
  }
};
}  // namespace kernel

namespace kernel::target {

// Time base and alarms (port.cpp).
uint64_t time_now();
void program_alarm();  // sets the compare to the earliest time-out or timer
void timer_insert(Timer* timer);
void timer_remove(Timer* timer);

// Thread contexts (port.cpp): the first frame of a new thread's stack.
void* initial_frame(Thread* t, void (*entry)(Thread*));

}  // namespace kernel::target
