// The real-time kernel: threads, priorities, sleeps, the system lock, interrupt
// context, mutexes with priority inheritance, counting semaphores, per-thread event
// flags, one-shot timers, the thread registry with stack use, and the clocks.
//
// The kernel runs one context at a time, like a single-core processor: a thread, or
// the interrupt context (timer callbacks and peripheral interrupts). The highest
// ready priority runs; threads of equal priority run first come first served, without
// time slicing. A thread preempted by a higher one resumes before its equals; a thread
// made ready queues behind its equals.
//
// Call classes (checked; a wrong call halts the kernel with a message):
// - blocking thread calls (sleep, yield, waits that may wait, Mutex::lock) only from a
//   thread and never inside the system lock, except `suspend`, which releases it for
//   the wait;
// - other thread calls (signals, unlock, priority and name changes) only from a
//   thread; a higher-priority thread they wake runs at once, or when the outermost
//   system lock is released if they are made inside it;
// - `*_from_isr` calls never block; from interrupt context, or from a thread holding
//   the system lock. Wake-ups they make take effect when the interrupt returns or when
//   the outermost system lock is released;
// - the remaining calls (queries, time, timers, the system lock itself) work anywhere.
//
// Memory (core allocator and heaps) is in platform/kernel/memory.h, included below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kernel {

// ---------------------------------------------------------------------------------
// Basic types

// Thread priority: higher runs first. 1 is the lowest usable priority, 255 the highest.
using Priority = uint8_t;
constexpr Priority kLowestPriority = 1;
constexpr Priority kHighestPriority = 255;

// A wait or sleep in microseconds. Waits are 16-bit, as the board's system timer;
// callers split longer waits.
using Interval = uint16_t;
constexpr Interval kImmediate = 0;       // do not wait: poll
constexpr Interval kForever = 0xFFFF;    // wait without time-out
constexpr Interval kLongestWait = 0xFFFE;

// A value handed to a suspended thread by the one that resumes it.
using Message = int32_t;
constexpr Message kMsgOk = 0;
constexpr Message kMsgTimeout = -1;

// Per-thread event flags.
using EventMask = uint32_t;

// Opaque thread record, owned by the kernel.
struct Thread;

using ThreadFunction = void (*)(void* arg);

class Mutex;
class Heap;

// Halts the system: a programming error the kernel detected (or the caller's own).
// Prints the reason with the running thread's name where the platform can print.
[[noreturn]] void halt(const char* reason);

// ---------------------------------------------------------------------------------
// Threads

// Longest thread name kept (longer names are cut).
constexpr size_t kThreadNameLength = 16;

// Creates a thread in the caller's working area of `size` bytes (which includes the
// kernel's thread record) at priority `priority`, running `fn(arg)`. The thread is
// made ready at once; a higher priority than the caller's runs before this returns.
// When `fn` returns the thread ends and leaves the registry. Null when the working
// area is too small. Thread call (also allowed before the kernel runs).
Thread* create_thread(void* working_area, size_t size, const char* name, Priority priority,
                      ThreadFunction fn, void* arg);

// As `create_thread`, with a working area of `size` bytes taken from `heap` (null:
// the main heap) and given back to it when the thread ends. Null when the heap has
// no block of that size.
Thread* create_thread_from_heap(Heap* heap, size_t size, const char* name, Priority priority,
                                ThreadFunction fn, void* arg);

// The running thread; in interrupt context the interrupted thread; null when no thread
// runs (the kernel is idle or not started).
Thread* self();

// Sets the running thread's name (copied, at most kThreadNameLength characters).
void set_thread_name(const char* name);
// The thread's name; never null.
const char* thread_name(const Thread* thread);

// The priority a thread was given (its base) and the one it runs at now, which is
// higher while it holds a mutex that a higher thread waits for.
Priority base_priority(const Thread* thread);
Priority running_priority(const Thread* thread);

// Sets the running thread's base priority and returns the previous base. The running
// priority becomes the new base, except that it never drops below what the mutexes the
// thread holds have lent it (it keeps an inherited higher priority until it releases
// them). If a ready thread now outranks the caller, it runs at once.
Priority set_base_priority(Priority priority);

// Thread calls: sleep `us` microseconds (0 returns at once, kForever never returns);
// let ready threads of the same priority run first.
void sleep(Interval us);
void yield();

// ---------------------------------------------------------------------------------
// Suspend and resume: one thread waits for a wake-up, usually from an interrupt.

struct ThreadReference {
  Thread* waiting = nullptr;  // the suspended thread, null when none
};

// Thread call: suspends the running thread on `ref` until `resume_from_isr(ref, msg)`
// (returns msg) or until `timeout` has passed (returns kMsgTimeout; kImmediate returns
// it at once). Allowed inside the system lock: the lock is released during the wait
// and held again on return, so a caller can start a transfer and suspend atomically.
Message suspend(ThreadReference& ref, Interval timeout);

// Resumes the thread suspended on `ref` with `msg`; nothing when none waits.
void resume_from_isr(ThreadReference& ref, Message msg);

// ---------------------------------------------------------------------------------
// Per-thread event flags

// Thread call: sets `events` in `thread`'s pending flags; a woken higher-priority
// thread runs at once.
void signal_events(Thread* thread, EventMask events);
void signal_events_from_isr(Thread* thread, EventMask events);

// Thread call: waits until any flag of `mask` is pending or `timeout` passes. Returns
// the pending flags of `mask` and clears them; 0 on time-out.
EventMask wait_any_events(EventMask mask, Interval timeout);

// Returns the running thread's pending flags of `mask` and clears them; never waits.
EventMask take_events(EventMask mask);

// ---------------------------------------------------------------------------------
// Recursive mutex with priority inheritance.
//
// While a thread waits for a mutex its owner runs at least at the waiter's priority,
// transitively along a chain of owners each waiting for the next mutex. Waiters are
// served highest priority first, first come first served among equals. The owner may
// lock again (nesting) and must unlock as often.

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Thread call: locks, waiting for ever.
  void lock();
  // Locks when free or already owned by the caller (nests); never waits.
  bool try_lock();
  // Thread call: unlocks one level. An unlock by a thread that does not own the mutex
  // (an owner whose mutex was taken away by `force_release`) does nothing and is
  // counted in `stale_unlocks`.
  void unlock();

  // Takes the mutex away from its owner, whatever its nesting, and hands it to the best
  // waiter. The old owner loses the priority the mutex lent it and is not told; its
  // later unlocks are harmless. Returns false when the mutex was free. Allowed from
  // any thread and inside the system lock (the switch then waits for the unlock).
  bool force_release();

  Thread* owner() const { return owner_; }
  bool owned_by_me() const;
  uint32_t stale_unlocks() const { return stale_unlocks_; }

 private:
  friend struct MutexAccess;
  Thread* owner_ = nullptr;
  uint32_t depth_ = 0;
  uint32_t stale_unlocks_ = 0;
  Thread* waiters_ = nullptr;     // head of the waiters, best first
  Mutex* next_owned_ = nullptr;   // next mutex held by the same owner
};

// The mutex `thread` is waiting for; null when it waits for none.
Mutex* blocked_on(const Thread* thread);

// Locks a mutex for the length of a scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// ---------------------------------------------------------------------------------
// Counting semaphore. Waiters are served highest priority first; no inheritance.

class Semaphore {
 public:
  explicit Semaphore(int32_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Thread call: takes one count, waiting up to `timeout` (kImmediate polls, kForever
  // waits for ever). True when taken. A poll is allowed inside the system lock.
  bool wait(Interval timeout);
  // Thread call: adds one count or wakes the best waiter; a woken higher-priority
  // thread runs at once.
  void signal();
  // The same without the switch; the woken thread runs when the interrupt returns.
  void signal_from_isr();

  // Counts available, minus the threads waiting (negative while threads wait). Read it
  // under the system lock to act on it.
  int32_t count() const { return count_; }

 private:
  friend struct SemaphoreAccess;
  int32_t count_;
  Thread* waiters_ = nullptr;
};

// ---------------------------------------------------------------------------------
// One-shot timer. Its callback runs in interrupt context; it may re-arm the timer.

using TimerCallback = void (*)(void* arg);

class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms (or re-arms, dropping the pending expiry) the timer to call `callback(arg)`
  // after `delay` microseconds (0 counts as 1; kForever halts). Allowed from threads,
  // interrupt context and the timer's own callback.
  void arm(Interval delay, TimerCallback callback, void* arg);
  // Drops a pending expiry; nothing when not armed.
  void cancel();
  bool armed() const { return pending_.handle != 0; }

 private:
  friend struct TimerAccess;
  struct Pending {
    uint64_t handle = 0;    // the kernel's handle of the pending expiry, 0 when idle
    Timer* next = nullptr;  // next armed timer, where the kernel keeps them in a list
  };
  Pending pending_;
  TimerCallback callback_ = nullptr;
  void* arg_ = nullptr;
};

// ---------------------------------------------------------------------------------
// System lock: no thread switch and no interrupt while held. It nests.
// Blocking thread calls inside it halt the kernel.

void sys_lock();
void sys_unlock();
bool in_sys_lock();

// Save/restore form: enter the lock and get the previous state; restore puts back
// exactly that state (released when it was released).
using LockState = uint32_t;
LockState sys_lock_save();
void sys_lock_restore(LockState state);

// True while an interrupt callback runs.
bool in_isr();

// Holds the system lock for the length of a scope.
class SysLock {
 public:
  SysLock() { sys_lock(); }
  ~SysLock() { sys_unlock(); }
  SysLock(const SysLock&) = delete;
  SysLock& operator=(const SysLock&) = delete;
};

// ---------------------------------------------------------------------------------
// Time

// Microseconds since boot. Safe from any context.
uint64_t now_us();
// The 16-bit 1 MHz system counter: the low 16 bits of now_us().
uint16_t counter16();

// ---------------------------------------------------------------------------------
// Registry and stacks

// Every stack word is filled with this at creation; stack use is measured against it.
constexpr uint32_t kStackFill = 0x55555555u;

struct StackView {
  const uint8_t* base = nullptr;  // lowest address
  size_t size = 0;                // bytes
};

// Bytes from the lowest address of `stack` whose words still hold kStackFill.
size_t stack_untouched(const StackView& stack);

// Walks every live thread in creation order. Call inside the system lock (the registry
// does not change while it is held); null ends the walk.
Thread* registry_first();
Thread* registry_next(const Thread* thread);

// The thread's stack and the stack interrupt callbacks run on.
StackView thread_stack(const Thread* thread);
StackView interrupt_stack();

// Called (at a thread switch) when a thread has used its whole stack; receives the
// thread's name. Without a hook the kernel halts with "stack overflow".
using StackOverflowHook = void (*)(const char* thread_name);
void set_stack_overflow_hook(StackOverflowHook hook);

}  // namespace kernel

#include "platform/kernel/memory.h"
