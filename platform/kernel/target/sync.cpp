// Mutexes with priority inheritance, counting semaphores and one-shot timers on the
// Cortex-M4F kernel. Every change is made with the system lock held.
#include "platform/kernel/target/internal.h"

namespace kernel {

using target::g_kernel;

// ---------------------------------------------------------------------------------
// Mutex

using target::Core;

void Mutex::lock() {
  target::require_blocking_allowed("Mutex::lock");
  SysLock lock;
  MutexAccess::lock<Core>(this);
}

bool Mutex::try_lock() {
  target::require_thread("Mutex::try_lock");
  SysLock lock;
  return MutexAccess::try_lock<Core>(this);
}

void Mutex::unlock() {
  target::require_thread("Mutex::unlock");
  SysLock lock;
  if (MutexAccess::unlock<Core>(this)) target::reschedule();
}

bool Mutex::force_release() {
  SysLock lock;
  if (owner_ == nullptr) return false;
  MutexAccess::pass_on<Core>(this);
  target::reschedule();
  return true;
}

bool Mutex::owned_by_me() const { return owner_ != nullptr && owner_ == self(); }

// ---------------------------------------------------------------------------------
// Semaphore

bool Semaphore::wait(Interval timeout) {
  target::require_thread("Semaphore::wait");
  SysLock lock;
  return SemaphoreAccess::wait<Core>(this, timeout);
}

void Semaphore::signal_from_isr() {
  SysLock lock;
  SemaphoreAccess::release_one<Core>(this);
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
