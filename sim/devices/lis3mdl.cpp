/*
 * Rebuilds the conversion schedule and scale from the control registers whenever update() runs, so
 * a register change takes effect without separate state. A due conversion fills the output
 * registers and raises the ready flag, which after_read() drops with the overrun flag once the
 * last data byte is read.
 */
#include "sim/devices/lis3mdl.h"

namespace sim::devices {

namespace {
constexpr uint8_t kXyzReady = 0x08;
constexpr uint8_t kXyzOverrun = 0x80;
// Output data rates of CTRL_REG1 bits 4-2, in Hz.
constexpr double kRatesHz[8] = {0.625, 1.25, 2.5, 5, 10, 20, 40, 80};
// Counts a gauss of the four ranges of CTRL_REG2 bits 6-5.
constexpr double kCountsPerGauss[4] = {6842, 3421, 2281, 1711};
}  // namespace

Lis3mdl::Lis3mdl(const Placement &placement) : CompassChip(placement)
{
    set(WHO_AM_I, 0x3D);
    set(CTRL_REG1, 0x10);
    set(CTRL_REG3, 0x03);
    set_read_only(WHO_AM_I);
    set_read_only(STATUS);
    for (uint8_t r = OUT_X_L; r <= OUT_Z_H; r++) {
        set_read_only(r);
    }
}

void Lis3mdl::update(uint64_t now)
{
    const bool continuous = (get(CTRL_REG3) & 0x03) == 0;
    // Code 4, the constructor's 0x10, gives 10 Hz: 1e6 / 10 = 100000 us.
    conversions.run_every(now, continuous ? uint64_t(1e6 / kRatesHz[(get(CTRL_REG1) >> 2) & 0x07]) : 0);
    if (!conversions.due(now) || stalled()) {
        return;
    }
    const double per_count = 1000.0 / kCountsPerGauss[(get(CTRL_REG2) >> 5) & 0x03];
    set_le16_axes(OUT_X_L, measure(), per_count);
    mark_ready(STATUS, kXyzReady, kXyzOverrun);
}

void Lis3mdl::after_read(uint8_t reg)
{
    if (reg == OUT_Z_H) {
        clear_bits(STATUS, kXyzReady | kXyzOverrun);
    }
}

}  // namespace sim::devices
