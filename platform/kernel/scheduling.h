// The scheduling core that the kernel's implementations share: thread states, the
// ready queue, the priority-ordered wait queues of mutexes and semaphores, and the
// running priority that held mutexes lend. Each implementation defines its thread
// record with the fields used here (prio, base, state, next, prev, wait_object,
// owned) and instantiates these templates with it.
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
void wait_queue_remove(T** head, T* t);
}  // namespace scheduling

// Access to the private state of the synchronisation objects. `Kernel` names the
// implementation: its thread record `Thread` and its `make_ready(thread, message)` and
// `update_priority(thread)`.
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

  // The owner lets go, whatever its nesting: to the best waiter, or free.
  template <class Kernel>
  static void pass_on(Mutex* m) {
    typename Kernel::Thread* old = m->owner_;
    for (Mutex** link = &old->owned; *link != nullptr; link = &(*link)->next_owned_) {
      if (*link == m) {
        *link = m->next_owned_;
        break;
      }
    }
    m->next_owned_ = nullptr;
    m->owner_ = nullptr;
    m->depth_ = 0;
    typename Kernel::Thread* w = m->waiters_;
    if (w != nullptr) {
      scheduling::wait_queue_remove(&m->waiters_, w);
      take(m, w);
      Kernel::make_ready(w, kMsgOk);
      Kernel::update_priority(w);  // the remaining waiters now lend to the new owner
    }
    Kernel::update_priority(old);
  }
};
struct SemaphoreAccess {
  static Thread** waiters_link(Semaphore* s) { return &s->waiters_; }
  static void give_back(Semaphore* s) { s->count_++; }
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

}  // namespace scheduling
}  // namespace kernel
