// What every rangefinder model shares, on whatever it is wired to: where it sits and
// looks on the vehicle, and the distance it measures (by default the world's range to
// the ground along its ray, the world brought up to the board's clock first), seen
// only up to the sensor's own reach.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "sim/world/math3d.h"

namespace sim::devices {

// Where a rangefinder sits on the vehicle and where it looks, in body axes.
struct RangefinderMount {
    world::Vec3 position;             // m, from the centre of mass
    world::Vec3 direction{0, 0, 1};   // facing down
};

class RangeMeasure {
public:
    // The distance to the target now, m; infinity when nothing is in the ray.
    using RangeSource = std::function<double()>;

    // The world attached to the board, seen from `mount`.
    static RangeSource world_range(const RangefinderMount &mount);
    void set_range_source(RangeSource source) { range_source_ = std::move(source); }
    // A fixed distance, for tests without a world.
    void set_range(double metres);
    double max_range_m() const { return max_range_m_; }

protected:
    explicit RangeMeasure(double max_range_m) : max_range_m_(max_range_m) {}

    // The distance now; `in_range` false beyond the sensor's reach.
    double range_m(bool &in_range);

private:
    double max_range_m_;
    RangeSource range_source_;
};

// Big-endian and little-endian 16-bit values appended to a frame.
void put_be16(std::vector<uint8_t> &frame, uint16_t value);
void put_le16(std::vector<uint8_t> &frame, uint16_t value);
// A distance in whole units of `unit_m`, within 0..`max`.
uint32_t to_units(double metres, double unit_m, uint32_t max);

}  // namespace sim::devices
