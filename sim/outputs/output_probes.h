// Output probes: what each of the board's eight outputs sends, rebuilt from the
// timers' configuration and the words of their DMA bursts, as the device on the wire
// would read it. An ESC reads continuous PWM, oneshot pulses and DShot frames; a
// NeoPixel or ProfiLED string reads colours; a serial peer reads 8N1 bytes. What an
// ESC reads is handed on to the simulated world's actuator inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "platform/mcu/gpio.h"
#include "platform/mcu/host/timer_model.h"

namespace sim::world {
class ActuatorInputs;
}

namespace sim::outputs {

constexpr int kOutputs = 8;

// The pad of output `output` (0-7).
mcu::Line output_line(int output);

struct PulseTrain {
  double frequency_hz = 0.0;  // 0: no continuous pulses
  double width_us = 0.0;
};

struct DShotFrame {
  uint64_t time_us = 0;  // start of the frame
  uint32_t bitrate = 0;  // bits per second
  uint16_t value = 0;    // 11 bits: 0-47 commands, 48-2047 throttle
  bool telemetry = false;
  bool checksum_ok = false;
  bool well_formed = false;  // every bit slot carried a pulse
};

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb& o) const { return red == o.red && green == o.green && blue == o.blue; }
};

enum class Device : uint8_t { esc, neopixel_grb, neopixel_rgb, profiled, serial };

// A device that reads 8N1 serial bytes from an output.
class SerialPeer {
 public:
  virtual void byte_received(uint8_t byte, uint64_t time_us) = 0;

 protected:
  ~SerialPeer() = default;
};

// A device that hears the DShot frames of the outputs (an ESC with a telemetry wire).
class DShotListener {
 public:
  virtual void dshot_frame(int output, const DShotFrame& frame) = 0;

 protected:
  ~DShotListener() = default;
};

// One 8N1 byte as the probe saw it.
struct SerialByte {
  uint64_t time_us = 0;
  uint8_t value = 0;
  uint32_t baud = 0;
};

class OutputProbes : public mcu::host::TimerObserver {
 public:
  explicit OutputProbes(sim::world::ActuatorInputs* inputs = nullptr);
  ~OutputProbes();
  OutputProbes(const OutputProbes&) = delete;
  OutputProbes& operator=(const OutputProbes&) = delete;

  // What is wired to an output (an ESC by default). A ProfiLED string names the
  // output that carries its clock.
  void attach(int output, Device device, int clock_output = -1);
  void attach_serial_peer(int output, SerialPeer* peer);
  // Told of every DShot frame an ESC output receives (null: none).
  void set_dshot_listener(DShotListener* listener) { dshot_listener_ = listener; }

  // The continuous pulses an output sends now.
  PulseTrain pulse(int output) const;
  // Oneshot pulses (µs), DShot frames, serial bytes seen since the last clear.
  const std::vector<double>& oneshot_pulses(int output) const { return at(output).oneshot; }
  const std::vector<DShotFrame>& dshot_frames(int output) const { return at(output).frames; }
  const std::vector<SerialByte>& serial_bytes(int output) const { return at(output).bytes; }
  // The colours of the last string sent on an output, first LED first.
  const std::vector<Rgb>& led_colours(int output) const { return at(output).colours; }
  uint32_t led_updates(int output) const { return at(output).led_updates; }
  void clear();

  void timer_changed(uint8_t timer, const mcu::host::TimerState& state) override;
  void timer_update_event(uint8_t timer, const mcu::host::TimerState& state) override;
  void burst_sent(const mcu::host::BurstRecord& burst) override;

 private:
  struct Output {
    Device device = Device::esc;
    int clock_output = -1;
    SerialPeer* peer = nullptr;
    std::vector<double> oneshot;
    std::vector<DShotFrame> frames;
    std::vector<SerialByte> bytes;
    std::vector<Rgb> colours;
    uint32_t led_updates = 0;
  };

  const Output& at(int output) const;
  Output& at(int output);
  void feed_world(int output);

  sim::world::ActuatorInputs* inputs_;
  DShotListener* dshot_listener_ = nullptr;
  std::array<Output, kOutputs> outputs_;
};

}  // namespace sim::outputs
