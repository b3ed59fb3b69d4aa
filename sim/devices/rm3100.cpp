/*
 * Simulates a magnetometer by turning the measured field into 24-bit counts in its result
 * registers. The constructor sets the power-on values; update() then reads the control registers
 * back each time, so firmware writes take effect at the next call. A finished conversion raises
 * the data-ready bit and after_read() drops it.
 */
#include "sim/devices/rm3100.h"

namespace sim::devices {

namespace {
constexpr uint8_t kDataReady = 0x80;
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kAllAxes = 0x70;
constexpr uint8_t kFastestRate = 0x92;  // 600 Hz; each step halves it
constexpr uint8_t kSlowestRate = 0x9F;
constexpr uint64_t kFastestPeriodUs = 1667;
constexpr double kCountsPerMicroteslaAt200 = 75.0;
constexpr int32_t kLimit = 0x7FFFFF;
}  // namespace

Rm3100::Rm3100(const Placement &placement) : CompassChip(placement)
{
    for (uint8_t axis = 0; axis < 3; axis++) {
        set(uint8_t(CCX_MSB + 2 * axis), 0x00);
        set(uint8_t(CCX_MSB + 2 * axis + 1), 200);
    }
    set(TMRC, 0x96);
    set(REVID, 0x22);
    set_read_only(REVID);
    set_read_only(STATUS);
    for (uint8_t r = MX; r <= MZ_LSB; r++) {
        set_read_only(r);
    }
}

uint16_t Rm3100::cycle_count(uint8_t axis) const
{
    return uint16_t(get(uint8_t(CCX_MSB + 2 * axis)) << 8 | get(uint8_t(CCX_MSB + 2 * axis + 1)));
}

void Rm3100::update(uint64_t now)
{
    const uint8_t tmrc = get(TMRC);
    const bool running = (get(CMM) & (kStart | kAllAxes)) == (kStart | kAllAxes) && tmrc >= kFastestRate &&
                         tmrc <= kSlowestRate;
    // Each step of TMRC doubles the period: the default 0x96 is four steps past 0x92, giving 1667
    // << 4 = 26672 us. A period of 0 stands for not running.
    conversions.run_every(now, running ? kFastestPeriodUs << (tmrc - kFastestRate) : 0);
    if (!conversions.due(now) || stalled()) {
        return;
    }
    const world::Vec3 f = measure();
    const double microtesla[3] = {f.x / 10.0, f.y / 10.0, f.z / 10.0};
    for (uint8_t axis = 0; axis < 3; axis++) {
        // At 200 cycles this is 200 / (75 * 200), or 1/75 microtesla a count; 100 cycles double
        // it.
        const double per_count = 200.0 / (kCountsPerMicroteslaAt200 * cycle_count(axis));
        const int32_t c = counts(microtesla[axis], per_count, -kLimit, kLimit);
        const uint8_t reg = uint8_t(MX + 3 * axis);
        set(reg, uint8_t((c >> 16) & 0xFF));
        set(uint8_t(reg + 1), uint8_t((c >> 8) & 0xFF));
        set(uint8_t(reg + 2), uint8_t(c & 0xFF));
    }
    set_bits(STATUS, kDataReady);
}

void Rm3100::after_read(uint8_t reg)
{
    // Only the last byte of Z ends the result, so a burst from MX keeps data ready set until then.
    if (reg == MZ_LSB) {
        clear_bits(STATUS, kDataReady);
    }
}

}  // namespace sim::devices
