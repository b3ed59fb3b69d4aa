// The QMC5883L magnetometer: continuous conversions at the rate and in the range of its
// control register 1, its x and z axes pointing backwards and up.
//
// Where the data sheet differs from what the driver expects: the driver waits for bit 2
// of the status register, which the chip's own map calls data overrun; the model sets
// it with every new sample, beside data-ready (bit 0), and reading the data clears both.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Qmc5883l : public CompassChip {
public:
    static constexpr uint8_t DATA_X_L = 0x00;
    static constexpr uint8_t DATA_Z_H = 0x05;
    static constexpr uint8_t STATUS = 0x06;
    static constexpr uint8_t CONTROL1 = 0x09;
    static constexpr uint8_t CONTROL2 = 0x0A;
    static constexpr uint8_t SET_RESET_PERIOD = 0x0B;
    static constexpr uint8_t ID_1 = 0x0C;
    static constexpr uint8_t CHIP_ID = 0x0D;

    explicit Qmc5883l(const Placement &placement);

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;
    void on_write(uint8_t reg, uint8_t value) override;
    world::Vec3 chip_axes(const world::Vec3 &s) const override { return {-s.x, s.y, -s.z}; }

private:
    ChipClock conversions;
};

}  // namespace sim::devices
