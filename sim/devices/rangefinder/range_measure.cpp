/*
 * Supplies the distance that the models measure and the helpers that put it into frames. range_m()
 * asks the current source, which is either the simulated world or a fixed value, and judges the
 * result against the sensor's reach.
 */
#include "sim/devices/rangefinder/range_measure.h"

#include <math.h>

#include <limits>

#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::devices {

RangeMeasure::RangeSource RangeMeasure::world_range(const RangefinderMount &mount)
{
    // The mount is captured by value, so the source does not depend on the caller's object staying
    // alive.
    return [mount] {
        board::advance_world(kernel::now_us());
        const world::World *world = board::active_world();
        return world == nullptr ? std::numeric_limits<double>::infinity()
                                : world->range_to_ground(mount.position, mount.direction);
    };
}

void RangeMeasure::set_range(double metres)
{
    range_source_ = [metres] { return metres; };
}

double RangeMeasure::range_m(bool &in_range)
{
    const double metres = range_source_ ? range_source_() : std::numeric_limits<double>::infinity();
    // Infinity, which stands for no source or no world, fails this test.
    in_range = metres <= max_range_m_;
    return metres;
}

void put_be16(std::vector<uint8_t> &frame, uint16_t value)
{
    frame.push_back(uint8_t(value >> 8));
    frame.push_back(uint8_t(value & 0xFF));
}

void put_le16(std::vector<uint8_t> &frame, uint16_t value)
{
    frame.push_back(uint8_t(value & 0xFF));
    frame.push_back(uint8_t(value >> 8));
}

uint32_t to_units(double metres, double unit_m, uint32_t max)
{
    if (!(metres > 0.0)) {
        return 0;
    }
    // Rounds to the nearest unit: 0.126 m in centimetres gives 13.
    const double units = std::llround(metres / unit_m);
    return units >= max ? max : uint32_t(units);
}

}  // namespace sim::devices
