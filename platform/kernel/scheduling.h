// The scheduling core that the kernel's implementations share: thread states, the
// ready queue, the priority-ordered wait queues of mutexes and semaphores, and the
// running priority that held mutexes lend. Each implementation defines its thread
// record with the fields used here (prio, base, state, next, prev, wait_object,
// owned) and instantiates these templates with it.
//
// The calls' bodies below are written once for both; `K` names the implementation:
// its thread record `Thread` and, all with its lock taken as the implementation takes
// it, `current()`, `make_ready(thread, message)`, `update_priority(thread)`,
// `block(state, object, timeout)` (waits; the thread's message tells how it ended) and
// `require_blocking_allowed(call)`.
#pragma once

#include <stdint.h>

#include "platform/kernel/kernel.h"

namespace kernel {

enum class ThreadState : uint8_t {
  ready,
  running,
  sleeping,
  suspended,
  waiting_semaphore,
  waiting_mutex,
  waiting_events,
  ended,
};

namespace scheduling {
template <class T>
void wait_queue_insert(T** head, T* t);
template <class T>
void wait_queue_remove(T** head, T* t);
}  // namespace scheduling

// Access to the private state of the synchronisation objects.
struct MutexAccess {
  static Thread* waiters(Mutex* m) { return m->waiters_; }
  static Thread** waiters_link(Mutex* m) { return &m->waiters_; }
  static Mutex* next_owned(Mutex* m) { return m->next_owned_; }

  // Makes `t` the owner, depth 1.
  template <class T>
  static void take(Mutex* m, T* t) {
    m->owner_ = t;
    m->depth_ = 1;
    m->next_owned_ = t->owned;
    t->owned = m;
  }

  template <class K>
  static void lock(Mutex* m) {
    typename K::Thread* t = K::current();
    if (m->owner_ == nullptr) {
      take(m, t);
      return;
    }
    if (m->owner_ == t) {
      m->depth_++;
      return;
    }
    t->state = ThreadState::waiting_mutex;
    t->wait_object = m;
    scheduling::wait_queue_insert(&m->waiters_, t);
    K::update_priority(m->owner_);  // lends the waiter's priority along the chain
    K::block(ThreadState::waiting_mutex, m, kForever);
  }

  template <class K>
  static bool try_lock(Mutex* m) {
    typename K::Thread* t = K::current();
    if (m->owner_ == nullptr) {
      take(m, t);
      return true;
    }
    if (m->owner_ != t) return false;
    m->depth_++;
    return true;
  }

  // True when the mutex changed hands, so the caller reschedules.
  template <class K>
  static bool unlock(Mutex* m) {
    if (m->owner_ != K::current()) {
      m->stale_unlocks_++;
      return false;
    }
    if (--m->depth_ > 0) return false;
    pass_on<K>(m);
    return true;
  }

  // The owner lets go, whatever its nesting: to the best waiter, or free.
  template <class K>
  static void pass_on(Mutex* m) {
    typename K::Thread* old = m->owner_;
    for (Mutex** link = &old->owned; *link != nullptr; link = &(*link)->next_owned_) {
      if (*link == m) {
        *link = m->next_owned_;
        break;
      }
    }
    m->next_owned_ = nullptr;
    m->owner_ = nullptr;
    m->depth_ = 0;
    typename K::Thread* w = m->waiters_;
    if (w != nullptr) {
      scheduling::wait_queue_remove(&m->waiters_, w);
      take(m, w);
      K::make_ready(w, kMsgOk);
      K::update_priority(w);  // the remaining waiters now lend to the new owner
    }
    K::update_priority(old);
  }
};

struct SemaphoreAccess {
  static Thread** waiters_link(Semaphore* s) { return &s->waiters_; }

  template <class K>
  static bool wait(Semaphore* s, Interval timeout) {
    if (s->count_ > 0) {
      s->count_--;
      return true;
    }
    if (timeout == kImmediate) return false;
    K::require_blocking_allowed("Semaphore::wait");
    typename K::Thread* t = K::current();
    s->count_--;
    t->state = ThreadState::waiting_semaphore;
    t->wait_object = s;
    scheduling::wait_queue_insert(&s->waiters_, t);
    K::block(ThreadState::waiting_semaphore, s, timeout);
    return t->message == kMsgOk;
  }

  // One count, or the best waiter woken with it.
  template <class K>
  static void release_one(Semaphore* s) {
    if (s->count_++ < 0) {
      typename K::Thread* w = s->waiters_;
      scheduling::wait_queue_remove(&s->waiters_, w);
      K::make_ready(w, kMsgOk);
    }
  }

  // A waiter that timed out leaves the queue and gives back the count it took.
  template <class T>
  static void timed_out(T* t) {
    Semaphore* s = static_cast<Semaphore*>(t->wait_object);
    scheduling::wait_queue_remove(&s->waiters_, t);
    s->count_++;
  }
};

namespace scheduling {

// Ready threads: one FIFO list per priority and a bitmap of the non-empty ones.
template <class T>
class ReadyQueue {
 public:
  void push_back(T* t) {
    List& l = lists_[t->prio];
    t->next = nullptr;
    t->prev = l.tail;
    if (l.tail != nullptr) {
      l.tail->next = t;
    } else {
      l.head = t;
    }
    l.tail = t;
    bitmap_[t->prio >> 5] |= 1u << (t->prio & 31);
  }

  void push_front(T* t) {
    List& l = lists_[t->prio];
    t->prev = nullptr;
    t->next = l.head;
    if (l.head != nullptr) {
      l.head->prev = t;
    } else {
      l.tail = t;
    }
    l.head = t;
    bitmap_[t->prio >> 5] |= 1u << (t->prio & 31);
  }

  void remove(T* t) {
    List& l = lists_[t->prio];
    if (t->prev != nullptr) {
      t->prev->next = t->next;
    } else {
      l.head = t->next;
    }
    if (t->next != nullptr) {
      t->next->prev = t->prev;
    } else {
      l.tail = t->prev;
    }
    t->next = t->prev = nullptr;
    if (l.head == nullptr) bitmap_[t->prio >> 5] &= ~(1u << (t->prio & 31));
  }

  // The highest priority with a ready thread; 0 when none is ready.
  Priority highest() const {
    for (int w = 7; w >= 0; w--) {
      if (bitmap_[w] != 0) return static_cast<Priority>(w * 32 + 31 - __builtin_clz(bitmap_[w]));
    }
    return 0;
  }

  T* pop_highest() {
    const Priority p = highest();
    if (p == 0) return nullptr;
    T* t = lists_[p].head;
    remove(t);
    return t;
  }

 private:
  struct List {
    T* head = nullptr;
    T* tail = nullptr;
  };
  List lists_[256];
  uint32_t bitmap_[8] = {};
};

// Wait queues of mutexes and semaphores: best priority first, FIFO among equals.
template <class T>
void wait_queue_insert(T** head, T* t) {
  T* prev = nullptr;
  T* at = *head;
  while (at != nullptr && at->prio >= t->prio) {
    prev = at;
    at = at->next;
  }
  t->prev = prev;
  t->next = at;
  if (at != nullptr) at->prev = t;
  if (prev != nullptr) {
    prev->next = t;
  } else {
    *head = t;
  }
}

template <class T>
void wait_queue_remove(T** head, T* t) {
  if (t->prev != nullptr) {
    t->prev->next = t->next;
  } else {
    *head = t->next;
  }
  if (t->next != nullptr) t->next->prev = t->prev;
  t->next = t->prev = nullptr;
}

// Running priority: the base, or what the waiters of held mutexes lend if higher. A
// change moves the thread within its queue and passes along a chain of owners.
template <class T>
void update_priority(ReadyQueue<T>& ready, T* t) {
  Priority p = t->base;
  for (Mutex* m = t->owned; m != nullptr; m = MutexAccess::next_owned(m)) {
    T* w = MutexAccess::waiters(m);
    if (w != nullptr && w->prio > p) p = w->prio;
  }
  if (p == t->prio) return;
  switch (t->state) {
    case ThreadState::ready:
      ready.remove(t);
      t->prio = p;
      ready.push_back(t);
      break;
    case ThreadState::waiting_mutex: {
      Mutex* m = static_cast<Mutex*>(t->wait_object);
      T** head = MutexAccess::waiters_link(m);
      wait_queue_remove(head, t);
      t->prio = p;
      wait_queue_insert(head, t);
      update_priority(ready, m->owner());
      break;
    }
    case ThreadState::waiting_semaphore: {
      T** head = SemaphoreAccess::waiters_link(static_cast<Semaphore*>(t->wait_object));
      wait_queue_remove(head, t);
      t->prio = p;
      wait_queue_insert(head, t);
      break;
    }
    default:
      t->prio = p;
      break;
  }
}

// A wait whose time-out came: the object waited on forgets the thread, which goes
// on with kMsgTimeout.
template <class K>
void end_timed_out_wait(typename K::Thread* t) {
  switch (t->state) {
    case ThreadState::suspended:
      static_cast<ThreadReference*>(t->wait_object)->waiting = nullptr;
      break;
    case ThreadState::waiting_semaphore:
      SemaphoreAccess::timed_out(t);
      break;
    default:
      break;
  }
  K::make_ready(t, kMsgTimeout);
}

// Event flags: posting wakes a thread that waits for any of them.
template <class K>
void post_events(typename K::Thread* t, EventMask events) {
  t->events_pending |= events;
  if (t->state == ThreadState::waiting_events && (t->events_pending & t->events_waited) != 0) {
    K::make_ready(t, kMsgOk);
  }
}

template <class T>
EventMask take_events(T* t, EventMask mask) {
  const EventMask got = t->events_pending & mask;
  t->events_pending &= ~got;
  return got;
}

template <class K>
EventMask wait_any_events(EventMask mask, Interval timeout) {
  typename K::Thread* t = K::current();
  if ((t->events_pending & mask) == 0) {
    if (timeout == kImmediate) return 0;
    K::require_blocking_allowed("wait_any_events");
    t->events_waited = mask;
    K::block(ThreadState::waiting_events, nullptr, timeout);
    if (t->message == kMsgTimeout) return 0;
  }
  return take_events(t, mask);
}

// The thread registry, in creation order, through the records' reg_next and reg_prev.
template <class T>
struct Registry {
  T* head = nullptr;
  T* tail = nullptr;

  void append(T* t) {
    t->reg_prev = tail;
    if (tail != nullptr) {
      tail->reg_next = t;
    } else {
      head = t;
    }
    tail = t;
  }

  void remove(T* t) {
    if (t->reg_prev != nullptr) {
      t->reg_prev->reg_next = t->reg_next;
    } else {
      head = t->reg_next;
    }
    if (t->reg_next != nullptr) {
      t->reg_next->reg_prev = t->reg_prev;
    } else {
      tail = t->reg_prev;
    }
  }
};

}  // namespace scheduling
}  // namespace kernel
