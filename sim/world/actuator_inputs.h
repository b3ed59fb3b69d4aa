#pragma once
// What the output probes hand the world: the last signal seen on each output
// channel, as an ESC or a servo would read it.

#include <array>
#include <cstdint>

namespace sim::world {

enum class SignalKind : uint8_t { None, Pulse, DShot };

struct OutputSignal {
  SignalKind kind = SignalKind::None;
  double pulse_us = 0.0;  // Pulse: width of the last pulse
  uint16_t dshot = 0;     // DShot: the 11-bit throttle value of the last valid frame
};

class ActuatorInputs {
 public:
  static constexpr int kChannels = 16;

  // A PWM or oneshot pulse (1000-2000 us) or a OneShot125 pulse (125-250 us).
  void set_pulse_us(int channel, double width_us);
  // A DShot throttle value: 0 stop, 1-47 commands, 48-2047 throttle.
  void set_dshot(int channel, uint16_t value);
  // The channel stopped sending.
  void clear(int channel);
  const OutputSignal& signal(int channel) const;

  // Throttle 0..1 as an ESC decodes the channel. Anything it cannot read (no signal,
  // a pulse outside both ranges, a DShot command or out-of-range value) stops the motor.
  double esc_throttle(int channel) const;
  // Servo position -1..1 for 1100..1900 us (clamped to 1000..2000 us); false when
  // the channel carries no pulse the servo can follow, which leaves it where it is.
  bool servo_position(int channel, double& position) const;

 private:
  std::array<OutputSignal, kChannels> signals_{};
};

}  // namespace sim::world
