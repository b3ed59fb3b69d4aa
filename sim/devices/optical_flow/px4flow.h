// The I2C flow camera at 0x42 (plus an address offset): reading register 0x16 gives the
// 25-byte integral frame, little-endian: frame count (u16), flow x and y integrals (i16,
// 1e-4 rad), gyro x, y and z integrals (i16, 1e-4 rad), integration time (u32 µs), sonar
// time stamp (u32), ground distance (u16 mm), gyro temperature (i16 cdegC) and quality
// (u8). The integrals run from the previous read of the frame, which clears them.
//
// Faults: the chip off the bus (no address acknowledged), the next reads not
// acknowledged, and frames that integrated over no time.
#pragma once

#include <stdint.h>

#include "sim/devices/i2c_register_port.h"
#include "sim/devices/optical_flow/flow_truth.h"
#include "sim/devices/register_file.h"

namespace sim::devices {

class Px4flowChip : public RegisterFile, public FlowTruth {
public:
    static constexpr uint8_t BASE_ADDRESS = 0x42;
    static constexpr uint8_t REG_INTEGRAL_FRAME = 0x16;
    static constexpr uint8_t FRAME_SIZE = 25;

    // On `controller` at 0x42 + `address_offset`.
    explicit Px4flowChip(uint8_t controller, uint8_t address_offset = 0);

    void set_on_bus(bool on) { on_bus_ = on; }
    void nack_next_reads(uint32_t count) { port_.nack_next(count); }
    void set_zero_integration(bool zero) { zero_integration_ = zero; }
    void set_quality(uint8_t quality) { quality_ = quality; }

    // Integral frames read whole, and what the last one held.
    uint32_t frames_read() const { return frames_read_; }
    const FlowIntegral &last_frame() const { return last_frame_; }

    bool answers() override { return on_bus_; }
    uint8_t bus_read_at(uint8_t first, uint32_t offset) override;
    void end_of_access() override;

private:
    // Brings the integrals up to now.
    void integrate();
    void build_frame();

    I2cRegisterPort port_;
    bool on_bus_ = true;
    bool zero_integration_ = false;
    uint8_t quality_ = 255;
    FlowIntegral integral_;
    uint64_t last_integrate_us_ = 0;
    bool started_ = false;
    uint8_t frame_[FRAME_SIZE] = {};
    bool frame_taken_ = false;
    uint16_t frame_count_ = 0;
    uint32_t frames_read_ = 0;
    FlowIntegral last_frame_;
};

}  // namespace sim::devices
