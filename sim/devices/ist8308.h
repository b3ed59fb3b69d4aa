// The IST8308 magnetometer: continuous conversions at 10 to 200 Hz, 6.6 counts a
// microtesla, its z axis pointing up. A soft reset takes a millisecond.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Ist8308 : public CompassChip {
public:
    static constexpr uint8_t WHO_AM_I = 0x00;
    static constexpr uint8_t STAT = 0x10;
    static constexpr uint8_t DATA_X_L = 0x11;
    static constexpr uint8_t DATA_Z_H = 0x16;
    static constexpr uint8_t CNTL2 = 0x31;
    static constexpr uint8_t CNTL3 = 0x32;
    static constexpr uint8_t CNTL4 = 0x34;
    static constexpr uint8_t OSRCNTL = 0x41;
    static constexpr uint64_t kResetUs = 1000;

    explicit Ist8308(const Placement &placement);

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;
    void on_write(uint8_t reg, uint8_t value) override;
    world::Vec3 chip_axes(const world::Vec3 &s) const override { return {s.x, s.y, -s.z}; }

private:
    ChipClock conversions;
    ChipClock reset;
};

}  // namespace sim::devices
