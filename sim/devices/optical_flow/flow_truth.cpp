/*
 * Derives from the world's state what a down-facing flow sensor sees, and sums it over time. The
 * source made by world() first brings the world up to the kernel's clock, then hands of() the
 * velocity and rates in body axes.
 */
#include "sim/devices/optical_flow/flow_truth.h"

#include <math.h>

#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::devices {

FlowSample FlowTruth::of(const world::Vec3 &velocity_body, const world::Vec3 &rates_body, double range_m)
{
    FlowSample s;
    s.rate_x = rates_body.x;
    s.rate_y = rates_body.y;
    s.rate_z = rates_body.z;
    s.flow_x = rates_body.x;
    s.flow_y = rates_body.y;
    // Without a positive, finite range, only rotation remains in the flow.
    if (range_m > 0.0 && isfinite(range_m)) {
        s.range_m = range_m;
        s.ground_in_view = true;
        // A velocity y of 2 m/s at 4 m lowers flow x by 0.5 rad/s.
        s.flow_x -= velocity_body.y / range_m;
        s.flow_y += velocity_body.x / range_m;
    }
    return s;
}

FlowTruth::Source FlowTruth::world(const world::Vec3 &position)
{
    return [position] {
        board::advance_world(kernel::now_us());
        const world::World *w = board::active_world();
        if (w == nullptr) {
            return FlowSample{};
        }
        const world::BodyState &state = w->state();
        // The cross product adds the motion that rotation gives a sensor mounted away from the
        // centre of mass.
        const world::Vec3 velocity =
            state.attitude.rotate_inverse(state.velocity_ned) + state.rates_body.cross(position);
        return of(velocity, state.rates_body, w->range_to_ground(position, {0, 0, 1}));
    };
}

void FlowIntegral::add(const FlowSample &s, double dt_s)
{
    flow_x += s.flow_x * dt_s;
    flow_y += s.flow_y * dt_s;
    rate_x += s.rate_x * dt_s;
    rate_y += s.rate_y * dt_s;
    rate_z += s.rate_z * dt_s;
    seconds += dt_s;
    last = s;
}

}  // namespace sim::devices
