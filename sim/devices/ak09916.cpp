/*
 * Models a magnetometer's registers and the IMU shell that can expose it on the host's bus.
 * Conversions are worked out in update from the time it is given, then flagged in ST1 until ST2 is
 * read. The shell owns the compass and switches its bus presence through the bypass bit.
 */
#include "sim/devices/ak09916.h"

namespace sim::devices {

namespace {
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kDataOverrun = 0x02;
constexpr uint8_t kOverflow = 0x08;
constexpr uint8_t kSoftReset = 0x01;
constexpr double kMilligaussPerCount = 1.5;
// 4912 microtesla.
constexpr int32_t kLimit = 32746;


constexpr uint8_t kIcmWhoAmI = 0xEA;
constexpr uint8_t kIcmReset = 0x80;
// After a reset: asleep, automatic clock.
constexpr uint8_t kIcmPowerDefault = 0x41;
constexpr uint8_t kIcmBypass = 0x02;
}  // namespace

Ak09916::Ak09916(const Placement &placement, uint8_t variant, bool on_bus) : CompassChip(placement, on_bus)
{
    set(WIA1, 0x48);
    set(WIA2, variant);
    // Shuts out host writes from the identity through the status registers; the model still fills
    // them with set.
    for (uint8_t r = WIA1; r <= ST2; r++) {
        set_read_only(r);
    }
}

void Ak09916::on_write(uint8_t reg, uint8_t value)
{
    if (reg == CNTL3 && (value & kSoftReset) != 0) {
        set(CNTL2, 0x00);
        set(CNTL3, 0x00);
        set(ST1, 0x00);
    }
}

void Ak09916::update(uint64_t now)
{
    // Modes 2 to 8: 10 to 100 Hz.
    const uint8_t mode = get(CNTL2) & 0x1F;
    // A mode above 8 passes a period of 0 instead of a rate.
    conversions.run_every(now, mode <= 0x08 ? continuous_mode_period_us(mode) : 0);
    if (!conversions.due(now) || stalled()) {
        return;
    }
    // Clipped to the limits at 1.5 milligauss a count: 300 milligauss reads as 200.
    const bool overflow = set_le16_axes(HXL, measure(), kMilligaussPerCount, -kLimit, kLimit);
    set(ST2, overflow ? kOverflow : 0x00);
    mark_ready(ST1, kDataReady, kDataOverrun);
}

void Ak09916::after_read(uint8_t reg)
{
    if (reg == ST2) {
        clear_bits(ST1, kDataReady | kDataOverrun);
    }
}

Icm20948::Icm20948(const CompassChip::Placement &placement)
    : compass_({placement.controller, kCompassAddress, placement.world_compass, placement.mounting}, Ak09916::kAk09916,
               false),
      port_(*this, placement.controller, placement.address)
{
    set(WHO_AM_I, kIcmWhoAmI);
    set_read_only(WHO_AM_I);
    reset();
}

void Icm20948::reset()
{
    set(PWR_MGMT_1, kIcmPowerDefault);
    set(INT_PIN_CFG, 0x00);
    compass_.set_on_bus(false);
}

void Icm20948::on_write(uint8_t reg, uint8_t value)
{
    if (reg == PWR_MGMT_1 && (value & kIcmReset) != 0) {
        // Rewrites the power register with its default, so the reset bit does not read back as
        // set.
        reset();
    } else if (reg == INT_PIN_CFG) {
        compass_.set_on_bus((value & kIcmBypass) != 0);
    }
}

}  // namespace sim::devices
