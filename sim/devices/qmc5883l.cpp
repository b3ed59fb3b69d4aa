/*
 * Models a magnetometer as a register map refreshed over time. Control register 1 picks rate and
 * scale, update() stores a sample when a conversion is due, and reading the last data byte clears
 * the ready bits until the next one.
 */
#include "sim/devices/qmc5883l.h"

namespace sim::devices {

namespace {
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kOverflow = 0x02;
constexpr uint8_t kNewSample = 0x04;
constexpr uint8_t kSoftReset = 0x80;
constexpr uint8_t kModeContinuous = 0x01;
// Output data rates of control 1 bits 3-2, in Hz, and counts a gauss of its bits 5-4.
constexpr double kRatesHz[4] = {10, 50, 100, 200};
constexpr double kCountsPerGauss[4] = {12000, 3000, 3000, 3000};
}  // namespace

Qmc5883l::Qmc5883l(const Placement &placement) : CompassChip(placement)
{
    set(ID_1, 0x01);
    set(CHIP_ID, 0xFF);
    set_read_only(ID_1);
    set_read_only(CHIP_ID);
    set_read_only(STATUS);
    for (uint8_t r = DATA_X_L; r <= DATA_Z_H; r++) {
        set_read_only(r);
    }
}

void Qmc5883l::on_write(uint8_t reg, uint8_t value)
{
    // The zero in CONTROL1 ends continuous mode, and clearing CONTROL2 takes the reset bit down
    // again.
    if (reg == CONTROL2 && (value & kSoftReset) != 0) {
        set(CONTROL1, 0x00);
        set(CONTROL2, 0x00);
        set(SET_RESET_PERIOD, 0x00);
    }
}

void Qmc5883l::update(uint64_t now)
{
    const uint8_t control = get(CONTROL1);
    const bool continuous = (control & 0x03) == kModeContinuous;
    // A CONTROL1 of 0x1D gives 200 Hz (5000 µs) and 3000 counts a gauss; outside continuous mode
    // the period passed is 0.
    conversions.run_every(now, continuous ? uint64_t(1e6 / kRatesHz[(control >> 2) & 0x03]) : 0);
    if (!conversions.due(now) || stalled()) {
        return;
    }
    const bool overflow = set_le16_axes(DATA_X_L, measure(), 1000.0 / kCountsPerGauss[(control >> 4) & 0x03]);
    set(STATUS, uint8_t(kDataReady | kNewSample | (overflow ? kOverflow : 0)));
}

void Qmc5883l::after_read(uint8_t reg)
{
    // A read that stops before the high z byte leaves the ready bits set; the overflow bit stays
    // either way.
    if (reg == DATA_Z_H) {
        clear_bits(STATUS, kDataReady | kNewSample);
    }
}

}  // namespace sim::devices
