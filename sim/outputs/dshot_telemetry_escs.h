// DShot ESCs with a shared telemetry wire: an ESC that receives a well-formed frame with
// the telemetry bit answers, a moment later, with its 10-byte telemetry frame on the
// wire (an endpoint for a UART at 115200): temperature (°C), voltage (0.01 V), current
// (0.01 A), consumption (mAh), eRPM / 100, big-endian, and a CRC-8 (polynomial 0x07).
// What each ESC measures comes from a source, the world's rotors and battery by default.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

#include "sim/endpoints/scripted_stream.h"
#include "sim/outputs/output_probes.h"

namespace sim::world {
class World;
}

namespace sim::outputs {

struct EscMeasurement {
  double temperature_c = 0;
  double voltage = 0;
  double current_a = 0;
  double consumption_mah = 0;
  double erpm = 0;
};

class DShotTelemetryEscs : public DShotListener {
 public:
  using Source = std::function<EscMeasurement(int output)>;
  enum class Fault : uint8_t { none, bad_crc, silence, short_frame, extra_byte };
  static constexpr size_t kFrameLength = 10;

  DShotTelemetryEscs(OutputProbes& probes, Source source);
  ~DShotTelemetryEscs();
  DShotTelemetryEscs(const DShotTelemetryEscs&) = delete;
  DShotTelemetryEscs& operator=(const DShotTelemetryEscs&) = delete;

  // The telemetry wire, for the board's UART.
  ScriptedStream& wire() { return wire_; }
  void set_fault(int output, Fault fault) { faults_.at(size_t(output)) = fault; }
  // Time from the start of the frame to the first byte.
  uint32_t reply_delay_us = 200;

  // The times of the requests (frames with the telemetry bit) each output received.
  const std::vector<uint64_t>& requests(int output) const { return requests_.at(size_t(output)); }
  void clear_requests();

  static std::array<uint8_t, kFrameLength> frame(const EscMeasurement& m);
  // The world's motor `output` (eRPM from its rpm and the pole count), the battery's
  // voltage and the motors' share of its current, and a fixed temperature.
  static Source world_source(const world::World& world, int poles, double temperature_c);

  void dshot_frame(int output, const DShotFrame& f) override;

 private:
  OutputProbes& probes_;
  Source source_;
  ScriptedStream wire_;
  std::array<Fault, kOutputs> faults_{};
  std::array<std::vector<uint64_t>, kOutputs> requests_;
};

}  // namespace sim::outputs
