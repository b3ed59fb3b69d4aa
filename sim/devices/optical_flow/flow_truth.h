// What the flow sensor models measure: the apparent motion of the ground under a
// down-facing sensor, from the world's truth. About each body axis the flow is the
// body's rotation less the ground's motion across the view, seen at the range along the
// sensor's axis: flow x = rate x − velocity y / range, flow y = rate y + velocity x / range
// (velocity in body axes at the sensor). Without ground in view the sensor sees only
// the rotation and reports no quality.
#pragma once

#include <functional>

#include "sim/world/math3d.h"

namespace sim::devices {

struct FlowSample {
    double flow_x = 0.0, flow_y = 0.0;  // rad/s
    double rate_x = 0.0, rate_y = 0.0, rate_z = 0.0;  // body rates, rad/s
    double range_m = 0.0;               // along the sensor's axis; 0 without ground
    bool ground_in_view = false;
};

class FlowTruth {
public:
    using Source = std::function<FlowSample()>;

    // The world attached to the board, seen from a sensor at `position` (body axes, m
    // from the centre of mass) facing down; the world brought up to the board's clock.
    static Source world(const world::Vec3 &position = {});
    // The flow of a given state, for tests of the rule itself.
    static FlowSample of(const world::Vec3 &velocity_body, const world::Vec3 &rates_body, double range_m);

    void set_source(Source source) { source_ = std::move(source); }
    FlowSample sample() const { return source_ ? source_() : FlowSample{}; }

private:
    Source source_ = world();
};

// A flow measured over time: each sample's rates held until the next, summed.
class FlowIntegral {
public:
    // Adds the rates of `s` over `dt_s`.
    void add(const FlowSample &s, double dt_s);
    void clear() { *this = FlowIntegral(); }

    double flow_x = 0.0, flow_y = 0.0;              // rad
    double rate_x = 0.0, rate_y = 0.0, rate_z = 0.0;  // rad
    double seconds = 0.0;
    FlowSample last;
};

}  // namespace sim::devices
