/*
 * Models a magnetometer that works on command: on_write() starts the pump or a measurement and
 * applies pulses at once, while update() completes whatever has come due. A completed refill
 * provides the charge for one pulse, and the polarity in force when a measurement completes sets
 * the sign of its field.
 */
#include "sim/devices/mmc3416.h"

namespace sim::devices {

namespace {
constexpr uint8_t kMeasurementDone = 0x01;
constexpr uint8_t kPumpOn = 0x02;
constexpr uint8_t kTakeMeasurement = 0x01;
constexpr uint8_t kSet = 0x20;
constexpr uint8_t kReset = 0x40;
constexpr uint8_t kRefill = 0x80;
constexpr uint8_t kSoftReset = 0x80;
constexpr double kMilligaussPerCount = 1000.0 / 2048.0;
constexpr double kZeroCounts = 32768.0;
}  // namespace

Mmc3416::Mmc3416(const Placement &placement, const world::Vec3 &offset_counts)
    : CompassChip(placement), offset(offset_counts)
{
    set(PRODUCT_ID, 0x06);
    set_read_only(PRODUCT_ID);
    set_read_only(STATUS);
    for (uint8_t r = DATA_X_L; r <= DATA_Z_H; r++) {
        set_read_only(r);
    }
}

void Mmc3416::pulse(double new_polarity, uint32_t &count)
{
    // Without a full capacitor the pulse is too weak to turn the sensor over.
    if (!charged || pump.is_running()) {
        return;
    }
    polarity = new_polarity;
    charged = false;
    count++;
}

void Mmc3416::on_write(uint8_t reg, uint8_t value)
{
    const uint64_t now = now_us();
    if (reg == CONTROL1 && (value & kSoftReset) != 0) {
        set(CONTROL1, 0x00);
        // A reset abandons work in progress and the charge, so the next pulse needs a new refill;
        // the polarity stays.
        measurement.stop();
        pump.stop();
        charged = false;
        return;
    }
    if (reg != CONTROL0) {
        return;
    }
    // The control bits act once and read back as 0.
    set(CONTROL0, 0x00);
    // Handled before the pulses: a write that asks for both a refill and a pulse gets no pulse, as
    // pulse() refuses while the pump runs.
    if ((value & kRefill) != 0) {
        pump.once(now, kRefillUs);
        set_bits(STATUS, kPumpOn);
    }
    // If both pulse bits are written, SET spends the charge and RESET does nothing.
    if ((value & kSet) != 0) {
        pulse(1.0, sets_);
    }
    if ((value & kReset) != 0) {
        pulse(-1.0, resets_);
    }
    if ((value & kTakeMeasurement) != 0) {
        clear_bits(STATUS, kMeasurementDone);
        measurement.once(now, kMeasurementUs);
        measurements_++;
    }
}

void Mmc3416::update(uint64_t now)
{
    if (pump.due(now)) {
        clear_bits(STATUS, kPumpOn);
        charged = true;
    }
    if (!measurement.due(now) || stalled()) {
        return;
    }
    const world::Vec3 f = measure() * polarity;
    const double field[3] = {f.x, f.y, f.z};
    const double chip_offset[3] = {offset.x, offset.y, offset.z};
    for (uint8_t axis = 0; axis < 3; axis++) {
        // Polarity has touched only the field, so the offset keeps its sign. With no field and an
        // x offset of 120, the reading is worth 32888 counts.
        const double reading = field[axis] + (kZeroCounts + chip_offset[axis]) * kMilligaussPerCount;
        set_le16(uint8_t(DATA_X_L + 2 * axis), counts(reading, kMilligaussPerCount, 0, 65535));
    }
    set_bits(STATUS, kMeasurementDone);
}

}  // namespace sim::devices
