#include "sim/devices/hmc5843.h"

namespace sim::devices {

namespace {
constexpr uint8_t kModeContinuous = 0x00;
constexpr uint8_t kModeSingle = 0x01;
constexpr uint8_t kModeIdle = 0x03;
constexpr uint8_t kPositiveBias = 0x01;
constexpr int32_t kOverflow = -4096;
// Counts a gauss of each gain of configuration register B, bits 7-5.
constexpr double kCountsPerGauss[8] = {1370, 1090, 820, 660, 440, 390, 330, 230};
// Continuous rates of configuration register A, bits 4-2, in Hz.
constexpr double kRatesHz[8] = {0.75, 1.5, 3, 7.5, 15, 30, 75, 75};
// The bias field, gauss: what a nominal chip reads as 696, 648 and 696 counts at 660 a
// gauss.
constexpr double kBiasGauss[3] = {696.0 / 660.0, 648.0 / 660.0, 696.0 / 660.0};
}  // namespace

Hmc5843::Hmc5843(const Placement &placement, const world::Vec3 &axis_gains)
    : CompassChip(placement), gains(axis_gains)
{
    set(CONFIG_A, 0x10);
    set(CONFIG_B, 0x20);
    set(MODE, kModeSingle);
    set(ID_A, 'H');
    set(ID_A + 1, '4');
    set(ID_A + 2, '3');
    for (uint8_t r = DATA_X_MSB; r <= ID_A + 2; r++) {
        set_read_only(r);
    }
}

void Hmc5843::on_write(uint8_t reg, uint8_t value)
{
    if (reg == MODE) {
        start_measurements(value & 0x03);
    }
}

void Hmc5843::start_measurements(uint8_t mode)
{
    const uint64_t now = now_us();
    if (mode == kModeSingle) {
        measurements.once(now, kMeasurementUs);
    } else if (mode == kModeContinuous) {
        measurements.every(now, uint64_t(1e6 / kRatesHz[(get(CONFIG_A) >> 2) & 0x07]));
    } else {
        measurements.stop();
    }
}

void Hmc5843::update(uint64_t now)
{
    if (!measurements.due(now) || stalled()) {
        return;
    }
    const double counts_per_gauss = kCountsPerGauss[(get(CONFIG_B) >> 5) & 0x07];
    const bool bias = (get(CONFIG_A) & 0x03) == kPositiveBias;
    world::Vec3 gauss = measure() / 1000.0;
    if (bias) {
        gauss = world::Vec3{kBiasGauss[0], kBiasGauss[1], kBiasGauss[2]} * bias_scale;
        bias_measurements_++;
    }
    const world::Vec3 c = gauss.scaled(gains) * counts_per_gauss;
    // The chip sends x, z, y.
    const double axes[3] = {c.x, c.z, c.y};
    for (uint8_t i = 0; i < 3; i++) {
        bool clipped = false;
        const int32_t value = counts(axes[i], 1.0, -2048, 2047, &clipped);
        set_be16(uint8_t(DATA_X_MSB + 2 * i), clipped ? kOverflow : value);
    }
    if (get(MODE) == kModeSingle) {
        set(MODE, kModeIdle);
    }
}

}  // namespace sim::devices
