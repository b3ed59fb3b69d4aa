/*
 * Keeps pending callbacks in a binary heap of slot numbers, while the entries themselves stay put
 * in a slot table. Each slot records its heap position, which lets cancel go from an id straight
 * to the heap entry without a search. Freed slots are reused, and a generation in the id tells the
 * old entry from the new one.
 */
#include "sim/clock/event_queue.h"

namespace sim {

namespace {
EventId make_id(uint32_t slot, uint32_t generation) {
  // The slot is stored plus one so that an id is not 0: slot 0 in generation 1 gives 0x100000001.
  return (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(slot) + 1);
}
}  // namespace

EventId EventQueue::post(uint64_t time, EventFn fn, void* arg) {
  uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back(Slot{0, 0, nullptr, nullptr, 1, kFree});
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& s = slots_[slot];
  s.time = time;
  s.sequence = next_sequence_++;
  s.fn = fn;
  s.arg = arg;
  heap_.push_back(slot);
  s.heap_index = static_cast<uint32_t>(heap_.size() - 1);
  sift_up(s.heap_index);
  return make_id(slot, s.generation);
}

const EventQueue::Slot* EventQueue::find(EventId id) const {
  const uint64_t slot = (id & 0xFFFFFFFFu);
  if (slot == 0 || slot > slots_.size()) return nullptr;
  const Slot& s = slots_[slot - 1];
  if (s.generation != static_cast<uint32_t>(id >> 32) || s.heap_index == kFree) return nullptr;
  return &s;
}

bool EventQueue::pending(EventId id) const { return find(id) != nullptr; }

bool EventQueue::cancel(EventId id) {
  const Slot* s = find(id);
  if (s == nullptr) return false;
  remove_at(s->heap_index);
  return true;
}

uint64_t EventQueue::next_time() const { return heap_.empty() ? kNever : slots_[heap_[0]].time; }

bool EventQueue::pop_due(uint64_t time, DueEvent* out) {
  if (heap_.empty() || slots_[heap_[0]].time > time) return false;
  const Slot& s = slots_[heap_[0]];
  *out = DueEvent{s.time, s.fn, s.arg};
  // The entry is copied out and its slot freed before the caller runs the function, which may
  // therefore post again.
  remove_at(0);
  return true;
}

void EventQueue::clear() {
  slots_.clear();
  free_slots_.clear();
  heap_.clear();
}

// Takes heap positions, not slot numbers.
bool EventQueue::before(uint32_t a, uint32_t b) const {
  const Slot& x = slots_[heap_[a]];
  const Slot& y = slots_[heap_[b]];
  return x.time != y.time ? x.time < y.time : x.sequence < y.sequence;
}

void EventQueue::place(uint32_t index, uint32_t slot) {
  heap_[index] = slot;
  slots_[slot].heap_index = index;
}

void EventQueue::sift_up(uint32_t index) {
  while (index > 0) {
    const uint32_t parent = (index - 1) / 2;
    if (!before(index, parent)) break;
    const uint32_t slot = heap_[index];
    place(index, heap_[parent]);
    place(parent, slot);
    index = parent;
  }
}

void EventQueue::sift_down(uint32_t index) {
  const uint32_t n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    const uint32_t left = 2 * index + 1;
    if (left >= n) break;
    uint32_t best = left;
    if (left + 1 < n && before(left + 1, left)) best = left + 1;
    if (!before(best, index)) break;
    const uint32_t slot = heap_[index];
    place(index, heap_[best]);
    place(best, slot);
    index = best;
  }
}

void EventQueue::remove_at(uint32_t index) {
  const uint32_t slot = heap_[index];
  const uint32_t last = static_cast<uint32_t>(heap_.size() - 1);
  if (index != last) {
    place(index, heap_[last]);
    heap_.pop_back();
    // The entry moved in from the end may belong lower or higher than this position, since it can
    // come from another branch. At most one of the two sifts moves it.
    sift_down(index);
    sift_up(index);
  } else {
    heap_.pop_back();
  }
  Slot& s = slots_[slot];
  s.heap_index = kFree;
  // Makes ids already handed out for this slot fail in find.
  s.generation++;
  free_slots_.push_back(slot);
}

}  // namespace sim
