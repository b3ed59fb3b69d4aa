/*
 * Keeps the latest signal of each output channel and decodes it on demand, as a motor throttle or
 * a servo position. A new signal replaces the whole entry, so a channel never mixes pulse and
 * DShot values. Channels out of range are ignored on writing and read as no signal.
 */
#include "sim/world/actuator_inputs.h"

#include <cmath>

namespace sim::world {
namespace {

const OutputSignal kNoSignal{};

bool valid_channel(int channel) { return channel >= 0 && channel < ActuatorInputs::kChannels; }

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

void ActuatorInputs::set_pulse_us(int channel, double width_us) {
  if (!valid_channel(channel)) return;
  signals_[channel] = {SignalKind::Pulse, width_us, 0};
}

void ActuatorInputs::set_dshot(int channel, uint16_t value) {
  if (!valid_channel(channel)) return;
  signals_[channel] = {SignalKind::DShot, 0.0, value};
}

void ActuatorInputs::clear(int channel) {
  if (!valid_channel(channel)) return;
  signals_[channel] = OutputSignal{};
}

const OutputSignal& ActuatorInputs::signal(int channel) const {
  return valid_channel(channel) ? signals_[channel] : kNoSignal;
}

double ActuatorInputs::esc_throttle(int channel) const {
  const OutputSignal& s = signal(channel);
  switch (s.kind) {
    case SignalKind::Pulse:
      if (!std::isfinite(s.pulse_us)) return 0.0;
      // The accepted window is wider than the scale, so a slightly short or long pulse clamps
      // instead of stopping the motor: 110 us gives 0, 187.5 us gives 0.5.
      if (s.pulse_us >= 100.0 && s.pulse_us <= 300.0) return clamp01((s.pulse_us - 125.0) / 125.0);
      if (s.pulse_us >= 800.0 && s.pulse_us <= 2200.0) return clamp01((s.pulse_us - 1000.0) / 1000.0);
      return 0.0;
    case SignalKind::DShot:
      if (s.dshot < 48 || s.dshot > 2047) return 0.0;
      // 48 maps to 0 and 2047 to 1.
      return (s.dshot - 48) / 1999.0;
    default:
      return 0.0;
  }
}

bool ActuatorInputs::servo_position(int channel, double& position) const {
  const OutputSignal& s = signal(channel);
  if (s.kind != SignalKind::Pulse || !std::isfinite(s.pulse_us) || s.pulse_us < 800.0 ||
      s.pulse_us > 2200.0)
    return false;
  const double w = s.pulse_us < 1000.0 ? 1000.0 : (s.pulse_us > 2000.0 ? 2000.0 : s.pulse_us);
  // The clamp is wider than the nominal travel, so 2000 us gives 1.25, beyond 1.
  position = (w - 1500.0) / 400.0;
  return true;
}

}  // namespace sim::world
