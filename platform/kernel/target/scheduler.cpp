// The Cortex-M4F kernel's scheduler: ready queue, waits with time-outs, threads,
// priorities, event flags, suspend/resume, the system lock and the registry. The
// switch itself is in port.cpp.
#include <string.h>

#include <new>

#include "platform/kernel/target/cortex_m4.h"
#include "platform/kernel/target/internal.h"

namespace kernel::target {

Kernel g_kernel;

// ---------------------------------------------------------------------------------
// Checks

void require_thread(const char* call) {
  if (ipsr() == 0) return;
  g_halt_call = call;
  halt("thread call in interrupt context");
}

namespace {
void require_lock_depth(const char* call, uint32_t depth) {
  require_thread(call);
  if (g_kernel.lock_depth == depth) return;
  g_halt_call = call;
  halt("blocking call inside the system lock");
}
}  // namespace

void require_blocking_allowed(const char* call) { require_lock_depth(call, 0); }

void require_blocking_allowed_in_call(const char* call) { require_lock_depth(call, 1); }

// ---------------------------------------------------------------------------------
// Time-outs of waits: a list sorted by due time, equal times in order of arrival.

namespace {
void timeout_insert(Thread* t, uint64_t due) {
  t->wake_at = due;
  Thread** link = &g_kernel.timeouts;
  while (*link != nullptr && (*link)->wake_at <= due) link = &(*link)->timeout_next;
  t->timeout_next = *link;
  *link = t;
  program_alarm();
}

void timeout_remove(Thread* t) {
  if (t->wake_at == 0) return;
  for (Thread** link = &g_kernel.timeouts; *link != nullptr; link = &(*link)->timeout_next) {
    if (*link == t) {
      *link = t->timeout_next;
      break;
    }
  }
  t->wake_at = 0;
  t->timeout_next = nullptr;
}
}  // namespace

// Called by the alarm interrupt for every wait whose time-out has come.
void wait_timed_out(Thread* t) {
  t->wake_at = 0;
  t->timeout_next = nullptr;
  scheduling::end_timed_out_wait<Core>(t);
}

// ---------------------------------------------------------------------------------
// Scheduling core

void ready_tail(Thread* t) {
  t->state = State::ready;
  g_kernel.ready.push_back(t);
}

void make_ready(Thread* t, Message msg) {
  timeout_remove(t);
  t->wait_object = nullptr;
  t->message = msg;
  ready_tail(t);
  reschedule();
}

void reschedule() {
  Thread* self = g_kernel.current;
  if (self == nullptr) return;
  if (self->state != State::running || g_kernel.ready.highest() > self->prio) request_pendsv();
}

// Lets PendSV run with the lock's mask lowered, then takes the lock back as it was.
void switch_away() {
  const uint32_t depth = g_kernel.lock_depth;
  g_kernel.lock_depth = 0;
  request_pendsv();
  set_basepri(0);
  // The switch happens here; the thread continues when it is chosen again.
  set_basepri(kKernelMaskPriority);
  g_kernel.lock_depth = depth;
}

void block_current(State state, void* object, Interval timeout) {
  Thread* self = g_kernel.current;
  self->state = state;
  self->wait_object = object;
  if (timeout != kForever) timeout_insert(self, time_now() + timeout);
  switch_away();
}

void reap_ended_threads() {
  for (;;) {
    Thread* t;
    {
      SysLock lock;
      t = g_kernel.reap;
      if (t == nullptr) return;
      g_kernel.reap = t->reap_next;
    }
    Heap::free(t->heap_block);
  }
}

namespace {
// The stack a thread starts on: its function, then its end. The working area (and its
// record) of a thread from a heap is freed later by a thread, never on its own stack.
void thread_main(Thread* t) {
  t->fn(t->arg);
  sys_lock();
  if (t->owned != nullptr) halt("thread ended holding a mutex");
  g_kernel.registry.remove(t);
  t->state = State::ended;
  if (t->heap_block != nullptr) {
    t->reap_next = g_kernel.reap;
    g_kernel.reap = t;
  }
  switch_away();
  halt("ended thread resumed");
}
}  // namespace

// Called by PendSV with the outgoing thread's stack pointer saved in its record:
// checks its stack, queues it if it was preempted, and picks the next one.
Thread* choose_next() {
  Kernel& k = g_kernel;
  Thread* old = k.current;
  if (old != k.idle && !old->overflow_reported &&
      *reinterpret_cast<const uint32_t*>(old->stack_base) != kStackFill) {
    old->overflow_reported = true;
    if (k.overflow_hook == nullptr) halt("stack overflow");
    k.overflow_hook(old->name);
  }
  if (old->state == State::running) {
    if (k.ready.highest() <= old->prio) return old;
    old->state = State::ready;
    if (old != k.idle) k.ready.push_front(old);  // a preempted thread resumes before its equals
  }
  Thread* next = k.ready.pop_highest();
  if (next == nullptr) next = k.idle;
  next->state = State::running;
  k.current = next;
  return next;
}

Thread* new_thread(void* working_area, size_t size, const char* name, Priority priority,
                   ThreadFunction fn, void* arg, void* heap_block) {
  if (ipsr() != 0) halt("thread creation in interrupt context");
  if (priority < kLowestPriority) halt("thread priority 0");
  uint8_t* area = static_cast<uint8_t*>(working_area);
  Thread* t = new (area) Thread;
  strncpy(t->name, name != nullptr ? name : "", kThreadNameLength);
  t->base = t->prio = priority;
  t->fn = fn;
  t->arg = arg;
  t->heap_block = heap_block;
  t->stack_base = area + kThreadRecordSize;
  t->stack_size = (size - kThreadRecordSize) & ~size_t{7};
  for (size_t i = 0; i < t->stack_size / 4; i++) reinterpret_cast<uint32_t*>(t->stack_base)[i] = kStackFill;
  t->saved_sp = initial_frame(t, thread_main);
  SysLock lock;
  g_kernel.registry.append(t);
  ready_tail(t);
  reschedule();
  return t;
}

}  // namespace kernel::target

// ---------------------------------------------------------------------------------
// The API

namespace kernel {

using target::g_kernel;
using target::State;

namespace {
constexpr size_t kMinimumStack = 256;
}  // namespace

Thread* create_thread(void* working_area, size_t size, const char* name, Priority priority,
                      ThreadFunction fn, void* arg) {
  if (working_area == nullptr || size < target::kThreadRecordSize + kMinimumStack) return nullptr;
  return target::new_thread(working_area, size, name, priority, fn, arg, nullptr);
}

Thread* create_thread_from_heap(Heap* heap, size_t size, const char* name, Priority priority,
                                ThreadFunction fn, void* arg) {
  if (size < target::kThreadRecordSize + kMinimumStack) return nullptr;
  target::reap_ended_threads();
  void* block = (heap != nullptr ? heap : &main_heap())->alloc(size);
  if (block == nullptr) return nullptr;
  return target::new_thread(block, size, name, priority, fn, arg, block);
}

Thread* self() { return g_kernel.current != g_kernel.idle ? g_kernel.current : nullptr; }

void set_thread_name(const char* name) {
  target::require_thread("set_thread_name");
  strncpy(g_kernel.current->name, name, kThreadNameLength);
}

const char* thread_name(const Thread* thread) { return thread->name; }
Priority base_priority(const Thread* thread) { return thread->base; }
Priority running_priority(const Thread* thread) { return thread->prio; }

Priority set_base_priority(Priority priority) {
  target::require_thread("set_base_priority");
  if (priority < kLowestPriority) halt("thread priority 0");
  SysLock lock;
  Thread* t = g_kernel.current;
  const Priority old = t->base;
  t->base = priority;
  target::update_priority(t);
  target::reschedule();
  return old;
}

void sleep(Interval us) {
  target::require_blocking_allowed("sleep");
  if (us == 0) return;
  SysLock lock;
  target::block_current(State::sleeping, nullptr, us);
}

void yield() {
  target::require_blocking_allowed("yield");
  SysLock lock;
  Thread* t = g_kernel.current;
  if (g_kernel.ready.highest() < t->prio) return;
  target::ready_tail(t);
  target::switch_away();
}

Message suspend(ThreadReference& ref, Interval timeout) {
  target::require_thread("suspend");
  if (timeout == kImmediate) return kMsgTimeout;
  SysLock lock;
  if (ref.waiting != nullptr) halt("two threads suspended on one reference");
  ref.waiting = g_kernel.current;
  target::block_current(State::suspended, &ref, timeout);
  return g_kernel.current->message;
}

void resume_from_isr(ThreadReference& ref, Message msg) {
  SysLock lock;
  Thread* t = ref.waiting;
  if (t == nullptr) return;
  ref.waiting = nullptr;
  target::make_ready(t, msg);
}

void signal_events(Thread* thread, EventMask events) {
  target::require_thread("signal_events");
  signal_events_from_isr(thread, events);  // a woken higher thread runs as the lock drops
}

void signal_events_from_isr(Thread* thread, EventMask events) {
  SysLock lock;
  scheduling::post_events<target::Core>(thread, events);
}

EventMask take_events(EventMask mask) {
  target::require_thread("take_events");
  SysLock lock;
  return scheduling::take_events(g_kernel.current, mask);
}

EventMask wait_any_events(EventMask mask, Interval timeout) {
  target::require_thread("wait_any_events");
  SysLock lock;
  return scheduling::wait_any_events<target::Core>(mask, timeout);
}

Mutex* blocked_on(const Thread* thread) {
  return thread->state == State::waiting_mutex ? static_cast<Mutex*>(thread->wait_object) : nullptr;
}

// ---------------------------------------------------------------------------------
// System lock: BASEPRI masks every kernel-aware interrupt; a switch made necessary
// meanwhile is pending in PendSV and happens when the mask drops.

void sys_lock() {
  target::set_basepri(target::kKernelMaskPriority);
  g_kernel.lock_depth++;
}

void sys_unlock() {
  if (g_kernel.lock_depth == 0) halt("system lock released when not held");
  if (--g_kernel.lock_depth == 0) target::set_basepri(0);
}

bool in_sys_lock() { return g_kernel.lock_depth > 0; }

LockState sys_lock_save() {
  const LockState previous = g_kernel.lock_depth;
  sys_lock();
  return previous;
}

void sys_lock_restore(LockState state) {
  g_kernel.lock_depth = state;
  if (state == 0) target::set_basepri(0);
}

bool in_isr() { return target::ipsr() != 0; }

uint64_t now_us() { return target::time_now(); }

// ---------------------------------------------------------------------------------
// Registry and stacks

Thread* registry_first() {
  if (g_kernel.lock_depth == 0) halt("registry walk outside the system lock");
  return g_kernel.registry.head;
}

Thread* registry_next(const Thread* thread) {
  if (g_kernel.lock_depth == 0) halt("registry walk outside the system lock");
  return thread->reg_next;
}

StackView thread_stack(const Thread* thread) { return StackView{thread->stack_base, thread->stack_size}; }

StackView interrupt_stack() { return g_kernel.interrupt_stack; }

void set_stack_overflow_hook(StackOverflowHook hook) { g_kernel.overflow_hook = hook; }

}  // namespace kernel
