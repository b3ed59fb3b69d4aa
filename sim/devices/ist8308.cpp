/*
 * Runs a magnetometer as registers driven by two clocks. Writes to the control registers start a
 * reset or choose a rate, update turns elapsed time into finished resets and new samples, and
 * reading the last data byte retires the sample.
 */
#include "sim/devices/ist8308.h"

namespace sim::devices {

namespace {
constexpr uint8_t kSoftReset = 0x01;
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kDataOverrun = 0x02;
// 1 microtesla is 10 milligauss, so 10 / 1.515 gives 6.6 counts.
constexpr double kMilligaussPerCount = 1.515;
}  // namespace

Ist8308::Ist8308(const Placement &placement) : CompassChip(placement)
{
    set(WHO_AM_I, 0x08);
    set_read_only(WHO_AM_I);
    set_read_only(STAT);
    for (uint8_t r = DATA_X_L; r <= DATA_Z_H; r++) {
        set_read_only(r);
    }
}

void Ist8308::on_write(uint8_t reg, uint8_t value)
{
    if (reg == CNTL3 && (value & kSoftReset) != 0) {
        set(CNTL2, 0x00);
        set(CNTL4, 0x00);
        set(OSRCNTL, 0x00);
        reset.once(now_us(), kResetUs);
    }
}

void Ist8308::update(uint64_t now)
{
    if (reset.due(now)) {
        clear_bits(CNTL3, kSoftReset);
    }
    // A period of 0 keeps conversions from running until the reset is over.
    conversions.run_every(now, reset.is_running() ? 0 : continuous_mode_period_us(get(CNTL2) & 0x1F));
    if (!conversions.due(now) || stalled()) {
        return;
    }
    set_le16_axes(DATA_X_L, measure(), kMilligaussPerCount);
    mark_ready(STAT, kDataReady, kDataOverrun);
}

void Ist8308::after_read(uint8_t reg)
{
    if (reg == DATA_Z_H) {
        clear_bits(STAT, kDataReady | kDataOverrun);
    }
}

}  // namespace sim::devices
