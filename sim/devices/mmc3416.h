// The MMC3416 magnetometer: single measurements of 16-bit unsigned counts (32768 at zero,
// 2048 a gauss), with a chip offset of its own. A SET pulse magnetises the sensor one
// way, a RESET pulse the other: the field's sign in the reading follows the last pulse,
// the offset does not. A pulse needs the capacitor refilled first (the pump runs for
// 30 ms); a measurement takes 8 ms. The y axis points left.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Mmc3416 : public CompassChip {
public:
    static constexpr uint8_t DATA_X_L = 0x00;
    static constexpr uint8_t DATA_Z_H = 0x05;
    static constexpr uint8_t STATUS = 0x06;
    static constexpr uint8_t CONTROL0 = 0x07;
    static constexpr uint8_t CONTROL1 = 0x08;
    static constexpr uint8_t PRODUCT_ID = 0x20;
    static constexpr uint64_t kMeasurementUs = 8000;
    static constexpr uint64_t kRefillUs = 30000;

    // `offset_counts`: what the chip reads beside the field, in its own axes.
    explicit Mmc3416(const Placement &placement, const world::Vec3 &offset_counts = {120, -75, 210});

    // Measurements started, SET and RESET pulses given.
    uint32_t measurements() const { return measurements_; }
    uint32_t sets() const { return sets_; }
    uint32_t resets() const { return resets_; }

protected:
    void update(uint64_t now_us) override;
    void on_write(uint8_t reg, uint8_t value) override;
    world::Vec3 chip_axes(const world::Vec3 &s) const override { return {s.x, -s.y, s.z}; }

private:
    void pulse(double polarity, uint32_t &count);

    world::Vec3 offset;
    double polarity = 1.0;
    bool charged = false;
    ChipClock pump;
    ChipClock measurement;
    uint32_t measurements_ = 0;
    uint32_t sets_ = 0;
    uint32_t resets_ = 0;
};

}  // namespace sim::devices
