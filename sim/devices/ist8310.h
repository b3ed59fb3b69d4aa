// The IST8310 magnetometer: one conversion per trigger, 0.3 microtesla a count, its z
// axis pointing up. A soft reset takes a millisecond.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Ist8310 : public CompassChip {
public:
    static constexpr uint8_t WHO_AM_I = 0x00;
    static constexpr uint8_t STAT1 = 0x02;
    static constexpr uint8_t DATA_X_L = 0x03;
    static constexpr uint8_t CNTL1 = 0x0A;
    static constexpr uint8_t CNTL2 = 0x0B;
    static constexpr uint8_t AVGCNTL = 0x41;
    static constexpr uint8_t PDCNTL = 0x42;
    static constexpr uint64_t kConversionUs = 6000;
    static constexpr uint64_t kResetUs = 1000;

    explicit Ist8310(const Placement &placement);

    // Fault: a soft reset never ends.
    void hold_in_reset(bool held) { reset_held = held; }

protected:
    void update(uint64_t now_us) override;
    void on_write(uint8_t reg, uint8_t value) override;
    world::Vec3 chip_axes(const world::Vec3 &s) const override { return {s.x, s.y, -s.z}; }

private:
    void reset_registers();

    ChipClock conversion;
    ChipClock reset;
    bool reset_held = false;
};

}  // namespace sim::devices
