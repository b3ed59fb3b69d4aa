// The HMC5883L (HMC5843 family) magnetometer: single or continuous measurements in the
// range of configuration register B, sent as x, z, y, each big-endian; an axis past
// -2048..2047 counts reads -4096. The chip's axes have their own gains (`axis_gains`,
// what the self-test finds); its x and z axes point backwards and up.
//
// Where the data sheet differs from what the driver expects: in the positive-bias mode
// of configuration register A the chip adds its bias field to the field it is in; the
// driver takes the reading for the bias alone and expects 696, 648 and 696 counts on x,
// y and z at +-2.5 gauss from a chip of nominal gains. The model reads the bias field
// alone, of that strength times `set_bias_scale`, through the axis gains.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Hmc5843 : public CompassChip {
public:
    static constexpr uint8_t CONFIG_A = 0x00;
    static constexpr uint8_t CONFIG_B = 0x01;
    static constexpr uint8_t MODE = 0x02;
    static constexpr uint8_t DATA_X_MSB = 0x03;
    static constexpr uint8_t ID_A = 0x0A;
    static constexpr uint64_t kMeasurementUs = 6000;

    explicit Hmc5843(const Placement &placement, const world::Vec3 &axis_gains = {1.08, 0.93, 1.04});

    // The bias field's strength against the nominal one.
    void set_bias_scale(double scale) { bias_scale = scale; }
    // Measurements taken with the bias field.
    uint32_t bias_measurements() const { return bias_measurements_; }

protected:
    void update(uint64_t now_us) override;
    void on_write(uint8_t reg, uint8_t value) override;
    world::Vec3 chip_axes(const world::Vec3 &s) const override { return {-s.x, s.y, -s.z}; }

private:
    void start_measurements(uint8_t mode);

    world::Vec3 gains;
    double bias_scale = 1.0;
    ChipClock measurements;
    uint32_t bias_measurements_ = 0;
};

}  // namespace sim::devices
