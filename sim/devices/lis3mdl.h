// The LIS3MDL magnetometer: continuous conversions at the rate of CTRL_REG1 while
// CTRL_REG3 selects continuous mode, in the range of CTRL_REG2. Its state follows its
// registers, so a register the chip loses (set()) stops it until the driver writes it
// back.
//
// Where the data sheet differs from what the driver expects: on I2C the chip steps
// through its registers in a multi-byte read only when the register number has its top
// bit set; the driver reads the six data bytes from 0x28 without it, and the model
// steps through them anyway.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Lis3mdl : public CompassChip {
public:
    static constexpr uint8_t WHO_AM_I = 0x0F;
    static constexpr uint8_t CTRL_REG1 = 0x20;
    static constexpr uint8_t CTRL_REG2 = 0x21;
    static constexpr uint8_t CTRL_REG3 = 0x22;
    static constexpr uint8_t CTRL_REG4 = 0x23;
    static constexpr uint8_t CTRL_REG5 = 0x24;
    static constexpr uint8_t STATUS = 0x27;
    static constexpr uint8_t OUT_X_L = 0x28;
    static constexpr uint8_t OUT_Z_H = 0x2D;

    explicit Lis3mdl(const Placement &placement);

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;

private:
    ChipClock conversions;
};

}  // namespace sim::devices
