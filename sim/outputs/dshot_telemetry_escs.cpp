/*
 * Answers DShot frames that ask for telemetry: dshot_frame notes the request, asks the source for
 * that output's measurement, packs it with frame() and schedules the bytes on the one wire that
 * all outputs share. A fault set for the output alters or withholds the reply.
 */
#include "sim/outputs/dshot_telemetry_escs.h"

#include <algorithm>
#include <cmath>

#include "core/crc/crc.h"
#include "sim/world/world.h"

namespace sim::outputs {

namespace {

// Rounds to the nearest integer and saturates, so that a negative or too large reading does not
// wrap in 16 bits.
uint16_t field(double value) { return uint16_t(std::clamp(std::lround(value), 0L, 65535L)); }

}  // namespace

DShotTelemetryEscs::DShotTelemetryEscs(OutputProbes& probes, Source source)
    : probes_(probes), source_(std::move(source)) {
  probes_.set_dshot_listener(this);
}

DShotTelemetryEscs::~DShotTelemetryEscs() { probes_.set_dshot_listener(nullptr); }

void DShotTelemetryEscs::clear_requests() {
  for (auto& r : requests_) r.clear();
}

std::array<uint8_t, DShotTelemetryEscs::kFrameLength> DShotTelemetryEscs::frame(const EscMeasurement& m) {
  std::array<uint8_t, kFrameLength> f{};
  f[0] = uint8_t(std::clamp(std::lround(m.temperature_c), 0L, 255L));
  // Voltage and current go out in hundredths: 16.8 V becomes 1680, sent as 06 90.
  const uint16_t values[] = {field(m.voltage * 100), field(m.current_a * 100), field(m.consumption_mah),
                             field(m.erpm / 100)};
  for (size_t i = 0; i < 4; i++) {
    f[1 + 2 * i] = uint8_t(values[i] >> 8);
    f[2 + 2 * i] = uint8_t(values[i]);
  }
  f[9] = crc_crc8(f.data(), 9);
  return f;
}

DShotTelemetryEscs::Source DShotTelemetryEscs::world_source(const world::World& world, int poles,
                                                           double temperature_c) {
  // The world is captured by reference, so it must outlive the source.
  return [&world, poles, temperature_c](int output) {
    EscMeasurement m;
    m.temperature_c = temperature_c;
    m.voltage = world.battery().voltage();
    const int rotors = world.rotor_count();
    m.current_a = rotors > 0 ? world.motor_current_a() / rotors : 0;
    m.consumption_mah = rotors > 0 ? world.battery().consumed_mah() / rotors : 0;
    // Each pole pair makes one electrical turn per revolution: 14 poles at 1000 rpm give 7000
    // eRPM, sent as 70.
    m.erpm = output < rotors ? world.motor(output).rpm() * poles / 2 : 0;
    return m;
  };
}

void DShotTelemetryEscs::dshot_frame(int output, const DShotFrame& f) {
  if (!f.telemetry || !f.well_formed || !f.checksum_ok || output < 0 || output >= kOutputs) return;
  // Noted before the fault is looked at, so requests() lists those of a silent ESC too.
  requests_[size_t(output)].push_back(f.time_us);
  const Fault fault = faults_[size_t(output)];
  if (fault == Fault::silence) return;
  std::array<uint8_t, kFrameLength> bytes = frame(source_(output));
  std::vector<uint8_t> reply(bytes.begin(), bytes.end());
  switch (fault) {
    case Fault::bad_crc:
      reply[9] ^= 0xFF;
      break;
    case Fault::short_frame:
      reply.resize(6);
      break;
    case Fault::extra_byte:
      reply.push_back(0x00);
      break;
    default:
      break;
  }
  wire_.feed_at(f.time_us + reply_delay_us, reply.data(), reply.size());
}

}  // namespace sim::outputs
