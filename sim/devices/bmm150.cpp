/*
 * Turns a measured field into the raw counts that a driver's compensation will turn back into that
 * field. Each bus access first runs update, which keeps the conversion clock in step with the
 * power and mode registers and, once a conversion has ended, inverts the compensation for each
 * axis and stores the counts. The constructor publishes as trims the same constants that the
 * inversion uses, so registers and formulas must change together.
 */
#include "sim/devices/bmm150.h"

#include <cmath>
#include <cstdlib>

namespace sim::devices {

namespace {
constexpr uint8_t kChipId = 0x32;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kSoftReset = 0x82;
constexpr uint8_t kOpModeSleep = 0x06;
constexpr uint8_t kDataReady = 0x01;
// Normal-mode rates of the op-mode register bits 5-3, in Hz.
constexpr double kRatesHz[8] = {10, 2, 6, 8, 15, 20, 25, 30};
constexpr int32_t kXyLimit = 4095;
constexpr int32_t kZLimit = 16383;
// 1/16 microtesla a milligauss.
constexpr double kUnitsPerMilligauss = 16.0 / 10.0;

// The trim values the model's chip holds.
constexpr int8_t kX1 = -3, kY1 = 2, kX2 = 26, kY2 = 28, kXy2 = -3;
constexpr uint8_t kXy1 = 29;
constexpr int16_t kZ2 = 763, kZ3 = -40, kZ4 = 12;
constexpr uint16_t kZ1 = 24747, kXyz1 = 6615;

int64_t divided(int64_t a, int64_t b)
{
    return b == 0 ? 0 : a / b;
}

// The maker's integer formulas.
int64_t compensated_xy(int64_t raw, uint16_t rhall, int8_t t1, int8_t t2)
{
    // At the model's hall value r is 6615 * 16384 / 6300 - 16384 = 819 and the sensitivity
    // 1054483; with t2 = 26 one raw count is then worth about 5.85 units.
    const int64_t r = divided(int64_t(kXyz1) * 16384, rhall) - 16384;
    const int64_t sensitivity = ((kXy2 * ((r * r) >> 7) + r * (kXy1 * 128)) >> 9) + 1048576;
    return (((sensitivity * (t2 + 160)) >> 12) * raw >> 13) + t1 * 8;
}

int64_t compensated_z(int64_t raw, uint16_t rhall)
{
    const int64_t hall_term = (int64_t(kZ3) * (int64_t(rhall) - kXyz1)) >> 2;
    const int64_t divisor = ((int64_t(kZ1) * 2 * rhall + 32768) >> 16) + kZ2;
    const int64_t q = divided((raw - kZ4) * 32768 - hall_term, divisor);
    return q < -32768 ? -32768 : q > 32767 ? 32767 : q;
}

// The raw value near `guess` whose compensation comes nearest to `target`.
template <typename F>
int32_t nearest_raw(double target, double guess, int32_t limit, F compensation)
{
    const int32_t centre = int32_t(std::lround(guess));
    int32_t best = 0;
    double best_error = HUGE_VAL;
    for (int32_t raw = centre - 2; raw <= centre + 2; raw++) {
        // A guess far past the limit puts all five candidates on it, so a field out of range
        // saturates instead of wrapping.
        const int32_t held = raw < -limit ? -limit : raw > limit ? limit : raw;
        const double error = std::fabs(double(compensation(held)) - target);
        if (error < best_error) {
            best = held;
            best_error = error;
        }
    }
    return best;
}
// The raw readings whose compensation at the model's hall resistance gives `target`.
int32_t raw_xy(double target, int8_t t1, int8_t t2)
{
    // The compensation is close to linear in the raw value: its slope at one count.
    const double slope = double(compensated_xy(4096, Bmm150::kRhall, 0, t2)) / 4096.0;
    // For x and a target of 480 the guess is (480 + 24) / 5.845 = 86; raw 86 compensates to 478
    // and 87 to 484, so 86 is kept.
    return nearest_raw(target, (target - t1 * 8) / slope, kXyLimit,
                       [&](int32_t raw) { return compensated_xy(raw, Bmm150::kRhall, t1, t2); });
}

int32_t raw_z(double target)
{
    // The slope is taken over 1000 counts because the integer division drops fractions, which
    // would distort the step of a single count.
    const double slope = double(compensated_z(kZ4 + 1000, Bmm150::kRhall) - compensated_z(kZ4, Bmm150::kRhall)) / 1000.0;
    const double guess = kZ4 + (target - double(compensated_z(kZ4, Bmm150::kRhall))) / slope;
    return nearest_raw(target, guess, kZLimit, [&](int32_t raw) { return compensated_z(raw, Bmm150::kRhall); });
}

}  // namespace

Bmm150::Bmm150(const Placement &placement) : CompassChip(placement)
{
    set(TRIM_FIRST, uint8_t(kX1));
    set(0x5E, uint8_t(kY1));
    set_le16(0x62, kZ4);
    set(0x64, uint8_t(kX2));
    set(0x65, uint8_t(kY2));
    set_le16(0x68, kZ2);
    set_le16(0x6A, kZ1);
    set_le16(0x6C, kXyz1);
    set_le16(0x6E, kZ3);
    set(0x70, uint8_t(kXy2));
    set(TRIM_LAST, kXy1);
    for (uint8_t r = CHIP_ID; r <= RHALL_M; r++) {
        set_read_only(r);
    }
    for (uint8_t r = TRIM_FIRST; r <= TRIM_LAST; r++) {
        set_read_only(r);
    }
    reset_registers();
}

void Bmm150::reset_registers()
{
    set(OP_MODE, kOpModeSleep);
    set(REP_XY, 0x04);
    set(REP_Z, 0x0E);
    conversions.stop();
}

void Bmm150::on_write(uint8_t reg, uint8_t value)
{
    if (reg != POWER_CONTROL) {
        return;
    }
    if ((value & kSoftReset) != 0) {
        // Only the power bit survives a reset, so the reset bits read back clear: writing 0x83
        // leaves 0x01.
        reset_registers();
        set(POWER_CONTROL, value & kPowerOn);
    }
    // Suspended, the chip hides its id.
    set(CHIP_ID, (value & kPowerOn) != 0 ? kChipId : 0x00);
}

uint8_t Bmm150::bus_read(uint8_t reg)
{
    const uint8_t value = CompassChip::bus_read(reg);
    if (reg == TRIM_LAST && corrupt_reads > 0) {
        // The remaining count is itself the error pattern: with 3 reads to corrupt, the last byte
        // 29 comes back as 30, 31, then 28.
        return uint8_t(value ^ corrupt_reads--);
    }
    return value;
}

void Bmm150::update(uint64_t now)
{
    const uint8_t mode = get(OP_MODE);
    const bool normal = (get(POWER_CONTROL) & kPowerOn) != 0 && (mode & 0x06) == 0;
    // Rate code 7 gives 33333 us. A mode written over the bus takes effect at the next access,
    // because update runs before the write is stored, and the first period counts from there.
    conversions.run_every(now, normal ? uint64_t(1e6 / kRatesHz[(mode >> 3) & 0x07]) : 0);
    // The clock is asked before the stall, so periods that end during a stall are used up and not
    // delivered on release.
    if (!conversions.due(now) || stalled()) {
        return;
    }
    const world::Vec3 f = measure() * kUnitsPerMilligauss;
    // The registers hold the counts left-aligned: x and y above three spare bits, z above one, the
    // hall value above two, the lowest of which is data ready.
    set_le16(DATA_X_L, raw_xy(f.x, kX1, kX2) * 8);
    set_le16(DATA_X_L + 2, raw_xy(f.y, kY1, kY2) * 8);
    set_le16(DATA_X_L + 4, raw_z(f.z) * 2);
    set_le16(RHALL_L, kRhall * 4 + kDataReady);
}

void Bmm150::after_read(uint8_t reg)
{
    if (reg == RHALL_M) {
        clear_bits(RHALL_L, kDataReady);
    }
}

}  // namespace sim::devices
