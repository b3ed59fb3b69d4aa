// The PulsedLight (LidarLite) laser at 0x62: registers addressed by the first byte of a
// write, bit 7 of it asking for the address to advance through a burst (reads and
// writes). 0x00 takes commands (0x04 or 0x03 start an acquisition, 0x00 resets the
// sensor), 0x01 bit 0 is busy while one runs (5 ms), 0x0F-0x10 hold the last distance
// in big-endian cm (1 with no target in reach, 40 m), 0x41 and 0x4F the hardware and
// software versions. The acquisition settings 0x02 (signal count), 0x04 (acquisition
// mode) and 0x11 (outer loop count, 0xFF: for ever) come up at their defaults; with the
// loop count at 0xFF one acquisition starts the next every 10 ms on its own.
#pragma once

#include <stdint.h>

#include "sim/devices/rangefinder/i2c_rangefinder.h"

namespace sim::devices {

class LidarLite : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x62;
    static constexpr uint8_t REG_COMMAND = 0x00;
    static constexpr uint8_t REG_STATUS = 0x01;
    static constexpr uint8_t REG_SIG_COUNT_VAL = 0x02;
    static constexpr uint8_t REG_ACQ_CONFIG = 0x04;
    static constexpr uint8_t REG_DISTANCE_HIGH = 0x0F;
    static constexpr uint8_t REG_OUTER_LOOP_COUNT = 0x11;
    static constexpr uint8_t REG_HW_VERSION = 0x41;
    static constexpr uint8_t REG_SW_VERSION = 0x4F;
    static constexpr uint64_t kAcquisitionUs = 5000;
    static constexpr uint64_t kFreeRunPeriodUs = 10000;

    LidarLite(uint8_t controller, uint8_t hw_version, uint8_t sw_version);

    uint8_t reg(uint8_t r) const { return regs_[r & 0x7F]; }
    // Acquisitions the board started, and those the sensor made in all.
    uint32_t commanded() const { return commanded_; }
    uint32_t acquisitions() const { return acquisitions_; }

    // Fault: a brown-out; the settings go back to their defaults, a free run stops.
    void lose_settings() { reset_settings(); }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    void reset_settings();
    void command(uint8_t value);
    // Ends the acquisitions due by now.
    void update();
    void finish_acquisition();
    // The register a burst from `first` reaches at byte `offset`.
    static uint8_t burst_register(uint8_t first, uint32_t offset);

    uint8_t regs_[128] = {};
    uint8_t pointer_ = 0;
    bool acquiring_ = false;
    uint64_t acquisition_end_us_ = 0;
    uint32_t commanded_ = 0;
    uint32_t acquisitions_ = 0;
};

}  // namespace sim::devices
