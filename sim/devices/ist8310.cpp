/*
 * Models a magnetometer that measures on request: a write to CNTL1 starts a timed conversion, and
 * update later stores the result, clears the trigger and raises data ready. A soft reset runs on a
 * second clock and abandons a conversion under way.
 */
#include "sim/devices/ist8310.h"

namespace sim::devices {

namespace {
constexpr uint8_t kSoftReset = 0x01;
constexpr uint8_t kSingleMeasurement = 0x01;
constexpr uint8_t kDataReady = 0x01;
constexpr double kMilligaussPerCount = 3.0;
}  // namespace

Ist8310::Ist8310(const Placement &placement) : CompassChip(placement)
{
    set(WHO_AM_I, 0x10);
    set_read_only(WHO_AM_I);
    set_read_only(STAT1);
    for (uint8_t r = DATA_X_L; r < DATA_X_L + 6; r++) {
        set_read_only(r);
    }
    reset_registers();
}

void Ist8310::reset_registers()
{
    set(CNTL1, 0x00);
    set(AVGCNTL, 0x00);
    set(PDCNTL, 0x00);
    conversion.stop();
}

void Ist8310::on_write(uint8_t reg, uint8_t value)
{
    if (reg == CNTL2 && (value & kSoftReset) != 0) {
        reset_registers();
        reset.once(now_us(), kResetUs);
    } else if (reg == CNTL1 && value == kSingleMeasurement) {
        // The previous sample stops counting as ready here, so a driver polling STAT1 waits for
        // the new one.
        clear_bits(STAT1, kDataReady);
        conversion.once(now_us(), kConversionUs);
    }
}

void Ist8310::update(uint64_t now)
{
    // While held, the reset bit stays set for the driver to see.
    if (!reset_held && reset.due(now)) {
        clear_bits(CNTL2, kSoftReset);
    }
    if (!conversion.due(now) || stalled()) {
        return;
    }
    set_le16_axes(DATA_X_L, measure(), kMilligaussPerCount);
    set(CNTL1, 0x00);
    set_bits(STAT1, kDataReady);
}

}  // namespace sim::devices
