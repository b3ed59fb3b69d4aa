// Mutexes with priority inheritance, counting semaphores and one-shot timers.
#include "platform/kernel/host/internal.h"

namespace kernel {

using host::Core;
using host::g_kernel;

// ---------------------------------------------------------------------------------
// Mutex

void Mutex::lock() {
  // Halts inside the system lock even when the mutex is free, so a wrong call shows up without
  // contention.
  host::require_blocking_allowed("Mutex::lock");
  host::note_progress();
  MutexAccess::lock<Core>(this);
}

bool Mutex::try_lock() {
  host::require_thread("Mutex::try_lock");
  host::note_progress();
  return MutexAccess::try_lock<Core>(this);
}

void Mutex::unlock() {
  host::require_thread("Mutex::unlock");
  host::note_progress();
  if (MutexAccess::unlock<Core>(this)) host::request_reschedule();
}

// Takes the mutex from its owner, whichever thread that is, and works from the controller too.
// False when nobody owned it.
bool Mutex::force_release() {
  host::kernel_or_halt();
  if (owner_ == nullptr) return false;
  MutexAccess::pass_on<Core>(this);
  host::request_reschedule();
  return true;
}

// Outside a thread `self()` may be null, which would match a free mutex without the first test.
bool Mutex::owned_by_me() const { return owner_ != nullptr && owner_ == self(); }

// ---------------------------------------------------------------------------------
// Semaphore

bool Semaphore::wait(Interval timeout) {
  host::require_thread("Semaphore::wait");
  host::note_progress();
  return SemaphoreAccess::wait<Core>(this, timeout);
}

void Semaphore::signal() {
  host::require_thread("Semaphore::signal");
  SemaphoreAccess::release_one<Core>(this);
  host::request_reschedule();
}

void Semaphore::signal_from_isr() {
  host::require_isr_class("Semaphore::signal_from_isr");
  // No reschedule here: a woken thread takes over after the interrupt or when the system lock is
  // released.
  SemaphoreAccess::release_one<Core>(this);
}

// ---------------------------------------------------------------------------------
// Timer

struct TimerAccess {
  static void expired(void* arg) {
    Timer* t = static_cast<Timer*>(arg);
    t->pending_.handle = 0;  // before the callback, which may arm it again
    t->callback_(t->arg_);
  }
};

Timer::~Timer() {
  // A timer may outlive its simulation, and `cancel` on a handle left set would then halt for want
  // of a kernel.
  if (g_kernel != nullptr) cancel();
}

void Timer::arm(Interval delay, TimerCallback callback, void* arg) {
  host::Kernel& k = host::kernel_or_halt();
  if (delay == kForever) halt("timer armed for ever");
  // Arming again replaces the pending expiry, so a timer has at most one event queued.
  if (pending_.handle != 0) k.clock.events().cancel(pending_.handle);
  callback_ = callback;
  arg_ = arg;
  // A delay of 0 becomes 1 us, so the callback falls due after the current instant.
  pending_.handle = k.clock.post_in(delay == 0 ? 1 : delay, TimerAccess::expired, this);
}

void Timer::cancel() {
  if (pending_.handle == 0) return;
  host::kernel_or_halt().clock.events().cancel(pending_.handle);
  pending_.handle = 0;
}

}  // namespace kernel
