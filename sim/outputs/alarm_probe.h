// A probe on the board's tone alarm pin: the square wave its timer channel sends, read
// from the timer model, as a list of stretches of one tone or of silence.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/mcu/host/timer_model.h"

namespace sim::outputs {

struct Tone {
  uint64_t start_us = 0;
  double frequency_hz = 0.0;  // 0: silence
  double duty = 0.0;          // high time over the period
};

class AlarmProbe : public mcu::host::TimerObserver {
 public:
  // The board's alarm timer and channel unless told.
  AlarmProbe();
  AlarmProbe(uint8_t timer, uint8_t channel);
  ~AlarmProbe();
  AlarmProbe(const AlarmProbe&) = delete;
  AlarmProbe& operator=(const AlarmProbe&) = delete;

  // Every change of tone since the last clear, the first at the probe's start or clear.
  const std::vector<Tone>& tones() const { return tones_; }
  const Tone& now() const { return tones_.back(); }
  // Forgets what was heard; the present tone starts the list again.
  void clear();

  void timer_changed(uint8_t timer, const mcu::host::TimerState& state) override;

 private:
  Tone read(const mcu::host::TimerState& state) const;

  uint8_t timer_;
  uint8_t channel_;
  std::vector<Tone> tones_;
};

}  // namespace sim::outputs
