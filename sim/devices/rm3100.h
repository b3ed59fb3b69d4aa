// The RM3100 magnetometer: continuous measurement of the axes CMM enables, at the rate of
// TMRC, with 24-bit big-endian results whose counts a microtesla follow each axis's
// cycle count (75 at 200 cycles).
//
// Where the data sheet differs from what the driver expects: the driver reads the
// registers at their own numbers on I2C (as the chip's SPI map would with the read flag
// cleared); the model answers them so.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Rm3100 : public CompassChip {
public:
    static constexpr uint8_t CMM = 0x01;
    static constexpr uint8_t CCX_MSB = 0x04;
    static constexpr uint8_t TMRC = 0x0B;
    static constexpr uint8_t MX = 0x24;
    static constexpr uint8_t MZ_LSB = 0x2C;
    static constexpr uint8_t STATUS = 0x34;
    static constexpr uint8_t REVID = 0x36;

    explicit Rm3100(const Placement &placement);

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;

private:
    uint16_t cycle_count(uint8_t axis) const;

    ChipClock conversions;
};

}  // namespace sim::devices
