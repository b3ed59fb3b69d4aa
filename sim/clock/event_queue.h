// The queue of things due on the simulated clock: thread time-outs, kernel timers and
// device events. Entries are taken in (time, sequence) order, the sequence being the
// order of posting, so entries due at one instant keep the order they were posted in
// and every run takes them in the same order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

using EventFn = void (*)(void* arg);

// Names a posted entry; 0 is never a valid id.
using EventId = uint64_t;
constexpr EventId kNoEvent = 0;
constexpr uint64_t kNever = UINT64_MAX;

struct DueEvent {
  uint64_t time = 0;
  EventFn fn = nullptr;
  void* arg = nullptr;
};

class EventQueue {
 public:
  // Posts `fn(arg)` due at `time` (microseconds).
  EventId post(uint64_t time, EventFn fn, void* arg);
  // Removes a pending entry; false when it already ran or was cancelled.
  bool cancel(EventId id);
  bool pending(EventId id) const;

  // Time of the earliest entry, kNever when empty.
  uint64_t next_time() const;
  // Takes the earliest entry when it is due at or before `time`.
  bool pop_due(uint64_t time, DueEvent* out);

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  void clear();

 private:
  struct Slot {
    uint64_t time;
    uint64_t sequence;
    EventFn fn;
    void* arg;
    uint32_t generation;  // bumped on every reuse, so stale ids do not match
    uint32_t heap_index;  // position in heap_, kFree when not queued
  };
  static constexpr uint32_t kFree = UINT32_MAX;

  bool before(uint32_t a, uint32_t b) const;
  void place(uint32_t index, uint32_t slot);
  void sift_up(uint32_t index);
  void sift_down(uint32_t index);
  void remove_at(uint32_t index);
  const Slot* find(EventId id) const;

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<uint32_t> heap_;  // slot numbers, a binary min-heap by (time, sequence)
  uint64_t next_sequence_ = 0;
};

}  // namespace sim
