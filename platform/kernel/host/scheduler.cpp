// The host kernel's scheduler: ready queue, baton hand-over, waits with time-outs,
// threads, priorities, event flags, suspend/resume, the system lock and the clocks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/host/internal.h"

namespace kernel::host {

// The one simulation of the process; null between simulations, so code reachable without one has
// to test it.
Kernel* g_kernel = nullptr;
// Nesting depth of the system lock, 0 when free. It is one global count, not one per thread, which
// is why `suspend` puts it aside while its thread waits.
uint32_t g_lock_depth = 0;

// ---------------------------------------------------------------------------------
// Checks

const char* context_name() {
  Kernel* k = g_kernel;
  if (k == nullptr) return "no kernel";
  // Tested before `current`, because interrupts run on leaving the system lock leave the
  // interrupted thread in `current`.
  if (k->isr) return "interrupt";
  if (k->current != nullptr) return k->current->name;
  return "controller";
}

Kernel& kernel_or_halt() {
  if (g_kernel == nullptr) halt("kernel call without a running simulation");
  return *g_kernel;
}

void require_thread(const char* call) {
  Kernel& k = kernel_or_halt();
  if (k.isr) {
    fprintf(stderr, "kernel: %s\n", call);
    halt("thread call in interrupt context");
  }
  if (k.current == nullptr) {
    fprintf(stderr, "kernel: %s\n", call);
    halt("thread call outside a firmware thread");
  }
}

void require_blocking_allowed(const char* call) {
  require_thread(call);
  if (g_lock_depth > 0) {
    fprintf(stderr, "kernel: %s\n", call);
    halt("blocking call inside the system lock");
  }
}

// Lets through interrupt callbacks, threads inside the system lock and the controller, whose
// `current` is null; only a thread outside the lock halts.
void require_isr_class(const char* call) {
  Kernel& k = kernel_or_halt();
  if (!k.isr && g_lock_depth == 0 && k.current != nullptr) {
    fprintf(stderr, "kernel: %s\n", call);
    halt("interrupt-class call from a thread outside the system lock");
  }
}

// The runaway guard compares this counter between its looks, so only the fact that it changed
// matters and relaxed order is enough.
void note_progress() {
  if (g_kernel != nullptr) g_kernel->progress.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------
// Scheduling core

void ready_tail(Thread* t) {
  t->state = State::ready;
  g_kernel->ready.push_back(t);
}

namespace {
void check_stack(Thread* t) {
  if (t->overflow_reported || t->stack.base == nullptr) return;
  // The word at the stack's base still holds the fill pattern unless the thread has written that
  // far. The check runs when the thread gives up the baton, and `overflow_reported` limits the
  // report to one per thread.
  if (*reinterpret_cast<const uint32_t*>(t->stack.base) == kStackFill) return;
  t->overflow_reported = true;
  if (g_kernel->overflow_hook != nullptr) {
    g_kernel->overflow_hook(t->name);
  } else {
    fprintf(stderr, "kernel: thread \"%s\" used its whole stack\n", t->name);
    halt("stack overflow");
  }
}

bool interrupts_due(Kernel& k) { return k.clock.events().next_time() <= k.clock.now(); }

// Runs everything due, in (time, posting) order, then returns to the interrupted
// context.
void interrupt_main(Context*) {
  Kernel& k = *g_kernel;
  // Each pass serves one `run_interrupts` call: the switch at the bottom parks this context, and
  // the next call resumes it just after that switch. Events that a callback posts for the current
  // instant are popped in the same pass.
  for (;;) {
    sim::DueEvent e;
    while (k.clock.events().pop_due(k.clock.now(), &e)) e.fn(e.arg);
    k.active = k.isr_return;
    switch_context(&k.isr_context, k.isr_return);
  }
}

// A thread's context starts here when it first runs.
void thread_main(Context* context) {
  Thread* t = static_cast<Thread*>(context);
  t->fn(t->arg);
  // Returning from the thread function ends the thread; this context has no caller to go back to.
  end_running_thread();
}
}  // namespace

void init_interrupt_context(Kernel& k) { prepare_context(&k.isr_context, k.isr_stack, interrupt_main); }

// Runs the due events on the interrupt stack and returns here when none is left. `current` is not
// touched, so a caller that interrupts a thread carries on as that thread.
void run_interrupts() {
  Kernel& k = *g_kernel;
  k.isr = true;
  k.watched_isr.store(true, std::memory_order_relaxed);
  // Saved before `active` is overwritten: it tells `interrupt_main` which context to go back to.
  k.isr_return = k.active;
  k.active = &k.isr_context;
  switch_context(k.isr_return, &k.isr_context);
  k.isr = false;
  k.watched_isr.store(false, std::memory_order_relaxed);
}

// Gives up the baton and picks who runs next: due interrupts first, then the highest ready thread,
// and with none ready the idle step moves time on or ends the run in favour of the controller. The
// caller must already have queued or parked `self`. The loop runs on the stack of `self`, and the
// call returns when `self` is chosen again.
void transfer_from(Context* self, bool final) {
  Kernel& k = *g_kernel;
  if (k.current != nullptr && k.current == self) {
    check_stack(k.current);
    // Giving up the baton starts the count of clock reads afresh, so only an unbroken spin gets
    // charged.
    k.current->clock_reads = 0;
  }
  Context* next;
  for (;;) {
    if (interrupts_due(k)) {
      k.current = nullptr;
      run_interrupts();
    }
    Thread* t = k.ready.pop_highest();
    if (t != nullptr) {
      t->state = State::running;
      k.current = t;
      next = t;
      break;
    }
    k.current = nullptr;
    if (!idle_step()) {
      next = &k.controller;
      break;
    }
  }
  k.watched.store(k.current, std::memory_order_relaxed);
  note_progress();
  // A lone thread that sleeps 100 us comes back this way: the idle step jumps the clock by 100,
  // the time-out makes the thread ready, and it is picked again without a stack switch.
  if (next == self) return;
  k.active = next;
  if (final) switch_for_good(self, next);
  switch_context(self, next);
}

void preempt_if_needed() {
  Kernel& k = *g_kernel;
  Thread* self = k.current;
  // Only a strictly higher priority preempts: a thread at 128 keeps the baton when another at 128
  // is ready, and gives way to one at 129.
  if (self == nullptr || k.ready.highest() <= self->prio) return;
  self->state = State::ready;
  k.ready.push_front(self);  // a preempted thread resumes before its equals
  transfer_from(self, false);
}

void request_reschedule() {
  Kernel& k = *g_kernel;
  // In an interrupt or under the lock the ready queue is looked at again later, by `transfer_from`
  // or on release of the lock; the controller's threads wait for the next run.
  if (k.isr || g_lock_depth > 0 || k.current == nullptr) return;  // done when allowed
  preempt_if_needed();
}

namespace {
void wait_timed_out(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  // The event has fired, so its handle is dropped first; otherwise `make_ready` would cancel an
  // event that no longer exists.
  t->timeout = sim::kNoEvent;
  scheduling::end_timed_out_wait<Core>(t);
}
}  // namespace

// Ends a wait: cancels its time-out, leaves `msg` for the waiter to read and queues the thread. It
// does not switch, so callers in thread context ask for the reschedule themselves.
void make_ready(Thread* t, Message msg) {
  Kernel& k = *g_kernel;
  if (t->timeout != sim::kNoEvent) {
    k.clock.events().cancel(t->timeout);
    t->timeout = sim::kNoEvent;
  }
  t->wait_object = nullptr;
  t->message = msg;
  ready_tail(t);
}

void block_current(State state, void* object, Interval timeout) {
  Kernel& k = *g_kernel;
  Thread* self = k.current;
  self->state = state;
  self->wait_object = object;
  // With `kForever` no event is posted, and only another context can end the wait.
  if (timeout != kForever) self->timeout = k.clock.post_in(timeout, wait_timed_out, self);
  transfer_from(self, false);
}

void end_running_thread() {
  Kernel& k = *g_kernel;
  Thread* self = k.current;
  if (self->owned != nullptr) halt("thread ended holding a mutex");
  if (self->heap_block != nullptr) Heap::free(self->heap_block);
  self->heap_block = nullptr;
  k.registry.remove(self);
  self->state = State::ended;
  // The thread is still running on its own stack here, so it cannot free itself; the record and
  // stack stay on this list until the simulation is destroyed.
  k.ended.push_back(self);
  transfer_from(self, true);
}

Thread* new_thread(size_t working_area, const char* name, Priority priority, ThreadFunction fn,
                   void* arg) {
  Kernel& k = kernel_or_halt();
  if (k.isr) halt("thread creation in interrupt context");
  if (priority < kLowestPriority) halt("thread priority 0");
  Thread* t = new Thread;
  snprintf(t->name, sizeof(t->name), "%s", name != nullptr ? name : "");
  t->base = t->prio = priority;
  t->fn = fn;
  t->arg = arg;
  // With the default factor 32 and minimum 131072, a working area of 1024 bytes gives 32768 and is
  // raised to the minimum, while 7168 gives 229376 and stays.
  size_t stack = working_area * k.config.stack_factor;
  if (stack < k.config.min_stack) stack = k.config.min_stack;
  if (!t->stack.allocate(stack)) {
    delete t;
    return nullptr;
  }
  prepare_context(t, t->stack, thread_main);
  k.registry.append(t);
  ready_tail(t);
  note_progress();
  // A new thread above its creator runs here at once, perhaps to its end; `t` stays valid because
  // ended threads are kept.
  request_reschedule();
  return t;
}
}  // namespace kernel::host

// ---------------------------------------------------------------------------------
// The API

namespace kernel {

using host::g_kernel;
using host::g_lock_depth;
using host::Kernel;
using host::State;

[[noreturn]] void halt(const char* reason) {
  fprintf(stderr, "kernel halt: %s (in %s)\n", reason, host::context_name());
  fflush(stderr);
  abort();
}

namespace {
constexpr size_t kThreadRecordSize = 128;
}  // namespace

Thread* create_thread(void* working_area, size_t size, const char* name, Priority priority,
                      ThreadFunction fn, void* arg) {
  // Only the size of the working area counts: the stack is allocated separately and the caller's
  // memory is not used.
  if (working_area == nullptr || size < kThreadRecordSize) return nullptr;
  return host::new_thread(size, name, priority, fn, arg);
}

Thread* create_thread_from_heap(Heap* heap, size_t size, const char* name, Priority priority,
                                ThreadFunction fn, void* arg) {
  if (size < kThreadRecordSize) return nullptr;
  // Takes the memory from the firmware's heap as on the board, though the stack lies elsewhere;
  // `end_running_thread` gives the block back.
  void* block = (heap != nullptr ? heap : &main_heap())->alloc(size);
  if (block == nullptr) return nullptr;
  // Created under the lock so it cannot run (and end) before it owns its block.
  sys_lock();
  Thread* t = host::new_thread(size, name, priority, fn, arg);
  if (t != nullptr) t->heap_block = block;
  sys_unlock();
  if (t == nullptr) Heap::free(block);
  return t;
}

Thread* self() { return g_kernel != nullptr ? g_kernel->current : nullptr; }

void set_thread_name(const char* name) {
  host::require_thread("set_thread_name");
  snprintf(g_kernel->current->name, sizeof(g_kernel->current->name), "%s", name);
}

const char* thread_name(const Thread* thread) { return thread->name; }
Priority base_priority(const Thread* thread) { return thread->base; }
Priority running_priority(const Thread* thread) { return thread->prio; }

Priority set_base_priority(Priority priority) {
  host::require_thread("set_base_priority");
  if (priority < kLowestPriority) halt("thread priority 0");
  Thread* t = g_kernel->current;
  const Priority old = t->base;
  t->base = priority;
  host::update_priority(t);
  // Lowering its own priority may leave the caller below a ready thread, which then takes over
  // before this returns.
  host::request_reschedule();
  return old;
}

void sleep(Interval us) {
  host::require_blocking_allowed("sleep");
  // A zero sleep returns without giving up the baton; `yield` is the call that lets equals run.
  if (us == 0) return;
  host::block_current(State::sleeping, nullptr, us);
}

void yield() {
  host::require_blocking_allowed("yield");
  Thread* t = g_kernel->current;
  // Queued behind its equals, so they run first; threads of lower priority still get no turn.
  host::ready_tail(t);
  host::transfer_from(t, false);
}

Message suspend(ThreadReference& ref, Interval timeout) {
  host::require_thread("suspend");
  if (timeout == kImmediate) return kMsgTimeout;
  if (ref.waiting != nullptr) halt("two threads suspended on one reference");
  const uint32_t depth = g_lock_depth;  // released for the wait, as the lock's owner
  // Set directly rather than through `sys_unlock`, which could run interrupts before `ref.waiting`
  // is set, and a resume from one of them would be lost.
  g_lock_depth = 0;
  ref.waiting = g_kernel->current;
  host::block_current(State::suspended, &ref, timeout);
  g_lock_depth = depth;
  return g_kernel->current->message;
}

void resume_from_isr(ThreadReference& ref, Message msg) {
  host::require_isr_class("resume_from_isr");
  Thread* t = ref.waiting;
  if (t == nullptr) return;
  // Cleared before the thread is queued, so a second resume finds nobody and its message is
  // dropped.
  ref.waiting = nullptr;
  host::make_ready(t, msg);
}

void signal_events(Thread* thread, EventMask events) {
  host::require_thread("signal_events");
  scheduling::post_events<host::Core>(thread, events);
  host::request_reschedule();
}

void signal_events_from_isr(Thread* thread, EventMask events) {
  host::require_isr_class("signal_events_from_isr");
  scheduling::post_events<host::Core>(thread, events);
}

EventMask take_events(EventMask mask) {
  host::require_thread("take_events");
  return scheduling::take_events(g_kernel->current, mask);
}

EventMask wait_any_events(EventMask mask, Interval timeout) {
  host::require_thread("wait_any_events");
  return scheduling::wait_any_events<host::Core>(mask, timeout);
}

Mutex* blocked_on(const Thread* thread) {
  // `wait_object` points to different types depending on the state (a `ThreadReference` while
  // suspended), so the state must be tested before the cast.
  return thread->state == State::waiting_mutex ? static_cast<Mutex*>(thread->wait_object) : nullptr;
}

// ---------------------------------------------------------------------------------
// System lock

namespace {
// Leaving the lock: interrupts that fell due meanwhile run, then a woken higher
// thread takes over.
void lock_released() {
  Kernel* k = g_kernel;
  if (k == nullptr || k->isr || k->current == nullptr) return;
  // Before the preemption check, since these callbacks may wake the thread that should take over.
  if (k->clock.events().next_time() <= k->clock.now()) host::run_interrupts();
  host::preempt_if_needed();
}
}  // namespace

void sys_lock() {
  g_lock_depth++;
  host::note_progress();
}

void sys_unlock() {
  if (g_lock_depth == 0) halt("system lock released when not held");
  if (--g_lock_depth == 0) lock_released();
}

bool in_sys_lock() { return g_lock_depth > 0; }

LockState sys_lock_save() {
  const LockState previous = g_lock_depth;
  sys_lock();
  return previous;
}

void sys_lock_restore(LockState state) {
  // Sets the saved depth rather than counting down. Saved at 0, the depth goes to 1 and restoring
  // 0 releases the lock; saved at 2, it goes to 3 and back to 2, still held.
  g_lock_depth = state;
  if (state == 0) lock_released();
}

bool in_isr() { return g_kernel != nullptr && g_kernel->isr; }

// ---------------------------------------------------------------------------------
// Time

namespace {
// A thread that keeps reading the clock without ever waiting is charged for it, so
// busy-waits on the clock end.
void count_clock_read(Kernel& k) {
  Thread* t = k.current;
  if (t == nullptr || k.isr) return;
  // With `spin_reads` at 1000 the first 1000 reads are free, and the 1001st and each later one
  // move the clock by 1 us. Outside the lock, events that this makes due run at once.
  if (++t->clock_reads <= k.config.spin_reads) return;
  k.clock.advance_by(1);
  if (g_lock_depth == 0) lock_released();
}
}  // namespace

uint64_t now_us() {
  Kernel* k = g_kernel;
  if (k == nullptr) return 0;
  // Reading the clock counts as a kernel call, so a spin on it does not look like a runaway.
  k->progress.fetch_add(1, std::memory_order_relaxed);
  count_clock_read(*k);
  return k->clock.now();
}

// Wraps every 65536 us: at 65537 it reads 1, so differences must be taken in 16 bits.
uint16_t counter16() { return static_cast<uint16_t>(now_us()); }

// ---------------------------------------------------------------------------------
// Registry and stacks

Thread* registry_first() {
  // Under the lock no other thread can run, end and unlink itself in the middle of the walk.
  if (g_lock_depth == 0) halt("registry walk outside the system lock");
  return g_kernel != nullptr ? g_kernel->registry.head : nullptr;
}

Thread* registry_next(const Thread* thread) {
  if (g_lock_depth == 0) halt("registry walk outside the system lock");
  return thread->reg_next;
}

StackView thread_stack(const Thread* thread) { return thread->stack.view(); }

StackView interrupt_stack() { return host::kernel_or_halt().isr_stack.view(); }

// Kept in the kernel record, so it must be set again for each simulation; while set, it replaces
// the halt on overflow.
void set_stack_overflow_hook(StackOverflowHook hook) { host::kernel_or_halt().overflow_hook = hook; }

}  // namespace kernel
