// The AK09916 magnetometer (and the AK09918 and AK09915, which differ in their second
// identity byte): continuous conversions at 10 to 100 Hz, 0.15 microtesla a count, the
// overflow flag in ST2 past 4912 microtesla. Reading ST2 ends a sample and clears
// data-ready.
#pragma once

#include "sim/devices/compass_chip.h"

namespace sim::devices {

class Ak09916 : public CompassChip {
public:
    static constexpr uint8_t WIA1 = 0x00;
    static constexpr uint8_t WIA2 = 0x01;
    static constexpr uint8_t ST1 = 0x10;
    static constexpr uint8_t HXL = 0x11;
    static constexpr uint8_t ST2 = 0x18;
    static constexpr uint8_t CNTL2 = 0x31;
    static constexpr uint8_t CNTL3 = 0x32;
    // WIA2 of each variant.
    static constexpr uint8_t kAk09916 = 0x09;
    static constexpr uint8_t kAk09918 = 0x0C;
    static constexpr uint8_t kAk09915 = 0x10;

    explicit Ak09916(const Placement &placement, uint8_t variant = kAk09916, bool on_bus = true);

protected:
    void update(uint64_t now_us) override;
    void after_read(uint8_t reg) override;
    void on_write(uint8_t reg, uint8_t value) override;

private:
    ChipClock conversions;
};

// The ICM20948's register shell around its AK09916: identity, the device reset and
// sleep bit, and the bypass that puts the compass on the host's bus (at 0x0C on the
// same controller). A reset turns the bypass off.
class Icm20948 : public RegisterFile {
public:
    static constexpr uint8_t WHO_AM_I = 0x00;
    static constexpr uint8_t PWR_MGMT_1 = 0x06;
    static constexpr uint8_t INT_PIN_CFG = 0x0F;
    static constexpr uint8_t kCompassAddress = 0x0C;

    // The shell at the placement's address; its compass at 0x0C on the same controller,
    // measuring the placement's world compass with its mounting.
    explicit Icm20948(const CompassChip::Placement &placement);

    Ak09916 &compass() { return compass_; }
    I2cRegisterPort &port() { return port_; }

protected:
    void on_write(uint8_t reg, uint8_t value) override;

private:
    void reset();

    Ak09916 compass_;
    I2cRegisterPort port_;
};

}  // namespace sim::devices
