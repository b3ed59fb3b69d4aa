/*
 * Supplies the timing, bus access and field measurement on which the magnetometer models build. A
 * bus access brings the chip up to the current simulated time through update before it touches a
 * register, and there a model can ask its clock whether a conversion has ended, call measure and
 * store the result with the helpers here. Nothing runs between accesses, so time that has passed
 * is accounted for at the next one.
 */
#include "sim/devices/compass_chip.h"

#include <cmath>

#include "platform/kernel/host/simulation.h"
#include "sim/board/world_driver.h"

namespace sim::devices {

namespace {
constexpr double kNanoteslaPerMilligauss = 100.0;
}  // namespace

world::Quat mounting(double roll_deg, double pitch_deg, double yaw_deg)
{
    return world::Quat::from_euler(world::deg_to_rad(roll_deg), world::deg_to_rad(pitch_deg),
                                   world::deg_to_rad(yaw_deg));
}

void ChipClock::once(uint64_t now_us, uint64_t duration_us)
{
    running = true;
    one_shot = true;
    period = duration_us;
    next_end = now_us + duration_us;
}

// The period must not be 0, because due divides by it; run_every turns a 0 into a stop.
void ChipClock::every(uint64_t now_us, uint64_t period_us)
{
    running = true;
    one_shot = false;
    period = period_us;
    next_end = now_us + period_us;
}

void ChipClock::run_every(uint64_t now_us, uint64_t period_us)
{
    if (period_us == 0) {
        stop();
    } else if (!runs_every(period_us)) {
        every(now_us, period_us);
    }
}

bool ChipClock::due(uint64_t now_us)
{
    if (!running || now_us < next_end) {
        return false;
    }
    if (one_shot) {
        running = false;
    } else {
        // Moves to the first end after now on the original grid: with a period of 10000, an end at
        // 10000 and now at 34000, the next end is 40000.
        next_end += (now_us - next_end) / period * period + period;
    }
    return true;
}

uint64_t continuous_mode_period_us(uint8_t mode)
{
    switch (mode) {
    case 0x02:
        return 100000;
    case 0x04:
        return 50000;
    case 0x06:
        return 20000;
    case 0x08:
        return 10000;
    case 0x0A:
        return 5000;
    default:
        return 0;
    }
}

CompassChip::CompassChip(const Placement &placement, bool on_bus) : placement_(placement)
{
    set_on_bus(on_bus);
}

void CompassChip::set_on_bus(bool on)
{
    // Switching on a chip that is already on keeps its port. Switching it off destroys the port,
    // so a pointer obtained from port() must not be kept across that.
    if (on && !port_) {
        port_.emplace(*this, placement_.controller, placement_.address);
    } else if (!on) {
        port_.reset();
    }
}

bool CompassChip::answers()
{
    world::World *w = board::active_world();
    const int i = placement_.world_compass;
    // The range checks come before the array access; a chip with no world, or with an index
    // outside the fault table, answers.
    return w == nullptr || i < 0 || i >= world::Faults::kMaxSensors || !w->faults().compass_failed[i];
}

uint8_t CompassChip::bus_read(uint8_t reg)
{
    update(now_us());
    // The value is taken before after_read runs, so the driver still sees a flag that this very
    // read clears.
    const uint8_t value = RegisterFile::bus_read(reg);
    after_read(reg);
    return value;
}

void CompassChip::bus_write(uint8_t reg, uint8_t value)
{
    // Conversions that ended before the write are settled under the old settings.
    update(now_us());
    RegisterFile::bus_write(reg, value);
}

world::Vec3 CompassChip::measure() const
{
    // The override is already in the chip's axes, so it skips both the mounting and the sign
    // conventions, and it works without a world.
    if (override_) {
        return *override_;
    }
    world::World *w = board::active_world();
    if (w == nullptr) {
        return {};
    }
    board::advance_world(now_us());
    world::Vec3 body_nt;
    if (!w->compass(placement_.world_compass, body_nt)) {
        return {};
    }
    // The mounting leads from sensor to body axes, hence the inverse; 50000 nT becomes 500
    // milligauss.
    return chip_axes(placement_.mounting.rotate_inverse(body_nt / kNanoteslaPerMilligauss));
}

uint64_t CompassChip::now_us()
{
    return kernel::host::clock().now();
}

int32_t CompassChip::counts(double value, double per_count, int32_t lo, int32_t hi, bool *clipped)
{
    // Rounding comes before the limit check, so a value that rounds to exactly lo or hi does not
    // count as clipped.
    const double c = std::round(value / per_count);
    const bool out = c < lo || c > hi;
    if (clipped != nullptr) {
        *clipped = out;
    }
    return c < lo ? lo : c > hi ? hi : int32_t(c);
}

void CompassChip::set_le16(uint8_t reg, int32_t value)
{
    set(reg, uint8_t(value & 0xFF));
    set(uint8_t(reg + 1), uint8_t((value >> 8) & 0xFF));
}

void CompassChip::mark_ready(uint8_t reg, uint8_t ready, uint8_t overrun)
{
    // With ready 1 and overrun 2, a first conversion sets 1 and a second one, with the first still
    // unread, sets 3. Other bits keep their state.
    set_bits(reg, (get(reg) & ready) != 0 ? uint8_t(ready | overrun) : ready);
}

bool CompassChip::set_le16_axes(uint8_t first, const world::Vec3 &field, double per_count, int32_t lo, int32_t hi)
{
    bool clipped[3];
    // Each axis is limited by itself, so one that clips leaves the other two exact.
    set_le16(first, counts(field.x, per_count, lo, hi, &clipped[0]));
    set_le16(uint8_t(first + 2), counts(field.y, per_count, lo, hi, &clipped[1]));
    set_le16(uint8_t(first + 4), counts(field.z, per_count, lo, hi, &clipped[2]));
    return clipped[0] || clipped[1] || clipped[2];
}

void CompassChip::set_be16(uint8_t reg, int32_t value)
{
    set(reg, uint8_t((value >> 8) & 0xFF));
    set(uint8_t(reg + 1), uint8_t(value & 0xFF));
}

}  // namespace sim::devices
