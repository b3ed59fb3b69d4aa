/*
 * Turns the states of one timer channel into tones, adding one to the list when frequency or duty
 * differs from the last. clear() puts in the present tone, so the list is never empty.
 */
#include "sim/outputs/alarm_probe.h"

#include "board/hwdef.h"
#include "platform/kernel/kernel.h"

namespace sim::outputs {

AlarmProbe::AlarmProbe() : AlarmProbe(hwdef::ALARM_TIMER, hwdef::ALARM_TIMER_CHANNEL) {}

AlarmProbe::AlarmProbe(uint8_t timer, uint8_t channel) : timer_(timer), channel_(channel) {
  // The list gets its first tone before the observer is registered, since timer_changed reads the
  // last entry.
  clear();
  mcu::host::add_timer_observer(this);
}

AlarmProbe::~AlarmProbe() { mcu::host::remove_timer_observer(this); }

Tone AlarmProbe::read(const mcu::host::TimerState& t) const {
  Tone tone;
  tone.start_us = kernel::now_us();
  if (t.running && t.channel_enabled[channel_] && t.period != 0 && t.compare[channel_] != 0) {
    tone.frequency_hz = double(t.config.counter_hz) / t.period;
    tone.duty = double(t.compare[channel_]) / t.period;
  }
  return tone;
}

void AlarmProbe::clear() {
  tones_.clear();
  tones_.push_back(read(mcu::host::timer_state(timer_)));
}

void AlarmProbe::timer_changed(uint8_t timer, const mcu::host::TimerState& state) {
  if (timer != timer_) return;
  const Tone tone = read(state);
  Tone& last = tones_.back();
  if (tone.frequency_hz == last.frequency_hz && tone.duty == last.duty) return;
  // A period and a width set one after the other make one change.
  if (tone.start_us == last.start_us && tones_.size() > 1) {
    last = tone;
    const Tone& before = tones_[tones_.size() - 2];
    // Going back within one instant to the tone before, as from 2000 Hz to silence to 2000 Hz,
    // leaves no entry.
    if (tone.frequency_hz == before.frequency_hz && tone.duty == before.duty) tones_.pop_back();
  } else {
    tones_.push_back(tone);
  }
}

}  // namespace sim::outputs
