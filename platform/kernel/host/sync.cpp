// Mutexes with priority inheritance, counting semaphores and one-shot timers.
#include "platform/kernel/host/internal.h"

namespace kernel {

using host::g_kernel;
using host::State;

// ---------------------------------------------------------------------------------
// Mutex

namespace {
// What the shared mutex code needs of this kernel.
struct Hooks {
  using Thread = kernel::Thread;
  static void make_ready(Thread* t, Message msg) { host::make_ready(t, msg); }
  static void update_priority(Thread* t) { host::update_priority(t); }
};
}  // namespace

void Mutex::lock() {
  host::require_blocking_allowed("Mutex::lock");
  Thread* t = g_kernel->current;
  host::note_progress();
  if (owner_ == nullptr) {
    MutexAccess::take(this, t);
    return;
  }
  if (owner_ == t) {
    depth_++;
    return;
  }
  host::wait_queue_insert(&waiters_, t);
  t->state = State::waiting_mutex;
  t->wait_object = this;
  host::update_priority(owner_);
  host::block_current(State::waiting_mutex, this, kForever);
}

bool Mutex::try_lock() {
  host::require_thread("Mutex::try_lock");
  Thread* t = g_kernel->current;
  host::note_progress();
  if (owner_ == nullptr) {
    MutexAccess::take(this, t);
    return true;
  }
  if (owner_ != t) return false;
  depth_++;
  return true;
}

void Mutex::unlock() {
  host::require_thread("Mutex::unlock");
  host::note_progress();
  if (owner_ != g_kernel->current) {
    stale_unlocks_++;
    return;
  }
  if (--depth_ > 0) return;
  MutexAccess::pass_on<Hooks>(this);
  host::request_reschedule();
}

bool Mutex::force_release() {
  host::kernel_or_halt();
  if (owner_ == nullptr) return false;
  MutexAccess::pass_on<Hooks>(this);
  host::request_reschedule();
  return true;
}

bool Mutex::owned_by_me() const { return owner_ != nullptr && owner_ == self(); }

// ---------------------------------------------------------------------------------
// Semaphore

void host::semaphore_timed_out(Thread* t) {
  Semaphore* s = static_cast<Semaphore*>(t->wait_object);
  wait_queue_remove(SemaphoreAccess::waiters_link(s), t);
  SemaphoreAccess::give_back(s);
}

bool Semaphore::wait(Interval timeout) {
  host::require_thread("Semaphore::wait");
  host::note_progress();
  if (count_ > 0) {
    count_--;
    return true;
  }
  if (timeout == kImmediate) return false;
  host::require_blocking_allowed("Semaphore::wait");
  Thread* t = g_kernel->current;
  count_--;
  t->state = State::waiting_semaphore;
  host::wait_queue_insert(&waiters_, t);
  host::block_current(State::waiting_semaphore, this, timeout);
  return t->message == kMsgOk;
}

namespace {
void release_one(int32_t& count, Thread** waiters) {
  if (count++ < 0) {
    Thread* w = *waiters;
    host::wait_queue_remove(waiters, w);
    host::make_ready(w, kMsgOk);
  }
}
}  // namespace

void Semaphore::signal() {
  host::require_thread("Semaphore::signal");
  release_one(count_, &waiters_);
  host::request_reschedule();
}

void Semaphore::signal_from_isr() {
  host::require_isr_class("Semaphore::signal_from_isr");
  release_one(count_, &waiters_);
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
  if (g_kernel != nullptr) cancel();
}

void Timer::arm(Interval delay, TimerCallback callback, void* arg) {
  host::Kernel& k = host::kernel_or_halt();
  if (delay == kForever) halt("timer armed for ever");
  if (pending_.handle != 0) k.clock.events().cancel(pending_.handle);
  callback_ = callback;
  arg_ = arg;
  pending_.handle = k.clock.post_in(delay == 0 ? 1 : delay, TimerAccess::expired, this);
}

void Timer::cancel() {
  if (pending_.handle == 0) return;
  host::kernel_or_halt().clock.events().cancel(pending_.handle);
  pending_.handle = 0;
}

}  // namespace kernel
