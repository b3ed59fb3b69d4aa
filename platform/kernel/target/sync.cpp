// Mutexes with priority inheritance, counting semaphores and one-shot timers on the
// Cortex-M4F kernel. Every change is made with the system lock held.
#include "platform/kernel/target/internal.h"

namespace kernel {

using target::g_kernel;
using target::State;

// ---------------------------------------------------------------------------------
// Mutex

namespace {
// What the shared mutex code needs of this kernel.
struct Hooks {
  using Thread = kernel::Thread;
  static void make_ready(Thread* t, Message msg) { target::make_ready(t, msg); }
  static void update_priority(Thread* t) { target::update_priority(t); }
};
}  // namespace

void Mutex::lock() {
  target::require_blocking_allowed("Mutex::lock");
  SysLock lock;
  Thread* t = g_kernel.current;
  if (owner_ == nullptr) {
    MutexAccess::take(this, t);
    return;
  }
  if (owner_ == t) {
    depth_++;
    return;
  }
  t->state = State::waiting_mutex;
  t->wait_object = this;
  target::wait_queue_insert(&waiters_, t);
  target::update_priority(owner_);
  target::block_current(State::waiting_mutex, this, kForever);
}

bool Mutex::try_lock() {
  target::require_thread("Mutex::try_lock");
  SysLock lock;
  Thread* t = g_kernel.current;
  if (owner_ == nullptr) {
    MutexAccess::take(this, t);
    return true;
  }
  if (owner_ != t) return false;
  depth_++;
  return true;
}

void Mutex::unlock() {
  target::require_thread("Mutex::unlock");
  SysLock lock;
  if (owner_ != g_kernel.current) {
    stale_unlocks_++;
    return;
  }
  if (--depth_ > 0) return;
  MutexAccess::pass_on<Hooks>(this);
  target::reschedule();
}

bool Mutex::force_release() {
  SysLock lock;
  if (owner_ == nullptr) return false;
  MutexAccess::pass_on<Hooks>(this);
  target::reschedule();
  return true;
}

bool Mutex::owned_by_me() const { return owner_ != nullptr && owner_ == self(); }

// ---------------------------------------------------------------------------------
// Semaphore

void target::semaphore_timed_out(Thread* t) {
  Semaphore* s = static_cast<Semaphore*>(t->wait_object);
  wait_queue_remove(SemaphoreAccess::waiters_link(s), t);
  SemaphoreAccess::give_back(s);
}

bool Semaphore::wait(Interval timeout) {
  target::require_thread("Semaphore::wait");
  SysLock lock;
  if (count_ > 0) {
    count_--;
    return true;
  }
  if (timeout == kImmediate) return false;
  target::require_blocking_allowed("Semaphore::wait");
  Thread* t = g_kernel.current;
  count_--;
  t->state = State::waiting_semaphore;
  t->wait_object = this;
  target::wait_queue_insert(&waiters_, t);
  target::block_current(State::waiting_semaphore, this, timeout);
  return t->message == kMsgOk;
}

void Semaphore::signal_from_isr() {
  SysLock lock;
  if (count_++ < 0) {
    Thread* w = waiters_;
    target::wait_queue_remove(&waiters_, w);
    target::make_ready(w, kMsgOk);
  }
}

void Semaphore::signal() {
  target::require_thread("Semaphore::signal");
  signal_from_isr();  // a woken higher thread runs as soon as the lock drops
}

// ---------------------------------------------------------------------------------
// Timer: armed timers are a list sorted by due time; the alarm interrupt runs the due
// ones.

void target::timer_insert(Timer* timer) {
  const uint64_t due = TimerAccess::due(timer);
  Timer** link = &g_kernel.timers;
  while (*link != nullptr && TimerAccess::due(*link) <= due) link = &TimerAccess::next(*link);
  TimerAccess::next(timer) = *link;
  *link = timer;
}

void target::timer_remove(Timer* timer) {
  for (Timer** link = &g_kernel.timers; *link != nullptr; link = &TimerAccess::next(*link)) {
    if (*link == timer) {
      *link = TimerAccess::next(timer);
      break;
    }
  }
  TimerAccess::next(timer) = nullptr;
}

Timer::~Timer() { cancel(); }

void Timer::arm(Interval delay, TimerCallback callback, void* arg) {
  if (delay == kForever) halt("timer armed for ever");
  SysLock lock;
  if (pending_.handle != 0) target::timer_remove(this);
  callback_ = callback;
  arg_ = arg;
  pending_.handle = target::time_now() + (delay == 0 ? 1 : delay);
  target::timer_insert(this);
  target::program_alarm();
}

void Timer::cancel() {
  SysLock lock;
  if (pending_.handle == 0) return;
  target::timer_remove(this);
  pending_.handle = 0;
}

}  // namespace kernel
