// The host model of the timers and their DMA bursts: what each timer is set to, and
// observers (the output probes) told of every change, generated pulse and burst.
//
// A burst takes one counter period per slot of four words; it ends, and the stream's
// completion callback runs, after count / 4 periods of simulated time.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/mcu/timer.h"

namespace mcu::host {

constexpr uint8_t kTimers = 14;

struct TimerState {
  bool running = false;
  PwmConfig config{};
  uint32_t prescaler = 0;
  uint32_t period = 0;
  uint32_t compare[kPwmChannels] = {};
  bool channel_enabled[kPwmChannels] = {};
};

struct BurstRecord {
  uint8_t timer = 0;
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  TimerState state;            // the timer as the burst ran
  std::vector<uint32_t> words; // the slots as sent
};

class TimerObserver {
 public:
  // The timer was started, stopped, or a period, width or channel changed.
  virtual void timer_changed(uint8_t timer, const TimerState& state) { (void)timer, (void)state; }
  // An update event was generated (one pulse per enabled channel when period is 0).
  virtual void timer_update_event(uint8_t timer, const TimerState& state) { (void)timer, (void)state; }
  // A burst went out completely (told at its end).
  virtual void burst_sent(const BurstRecord& burst) { (void)burst; }

 protected:
  ~TimerObserver() = default;
};

void add_timer_observer(TimerObserver* observer);
void remove_timer_observer(TimerObserver* observer);

// Timer `timer` (1-14) as the firmware left it.
const TimerState& timer_state(uint8_t timer);
// Powers the timers and streams up afresh (a new boot).
void timers_reset();

}  // namespace mcu::host
