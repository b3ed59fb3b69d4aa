// The simulated clock: 64-bit microseconds since boot and the queue of what is due.
// Time only moves forward, and only when the kernel says so: when every context waits
// it jumps to the earliest entry, and inside the system lock it may be charged for
// work that takes real time on the board (a flash erase).
#pragma once

#include <stdint.h>

#include "sim/clock/event_queue.h"

namespace sim {

class Clock {
 public:
  uint64_t now() const { return now_; }
  // Moves time forward to `time`; an earlier time is ignored.
  void advance_to(uint64_t time) {
    if (time > now_) now_ = time;
  }
  void advance_by(uint64_t us) { now_ += us; }

  EventQueue& events() { return events_; }
  const EventQueue& events() const { return events_; }

  // Posts `fn(arg)` `delay` microseconds from now.
  EventId post_in(uint64_t delay, EventFn fn, void* arg) { return events_.post(now_ + delay, fn, arg); }

 private:
  uint64_t now_ = 0;
  EventQueue events_;
};

}  // namespace sim
