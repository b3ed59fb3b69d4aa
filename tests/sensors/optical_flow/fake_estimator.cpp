/*
 * Works out the fake's gyro rate, from the test's value or the simulated world, and hands out the
 * test's flow sample.
 */
#include "tests/sensors/optical_flow/fake_estimator.h"

#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace flow_test {

Vector3f FakeEstimator::gyro()
{
    if (!gyro_from_world) {
        return gyro_rad_s;
    }
    // Without this the rates would date from whenever the world was last advanced.
    sim::board::advance_world(kernel::now_us());
    const sim::world::World *w = sim::board::active_world();
    if (w == nullptr) {
        return Vector3f();
    }
    const sim::world::Vec3 &r = w->state().rates_body;
    return Vector3f(float(r.x), float(r.y), float(r.z));
}

bool FakeEstimator::getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred)
{
    // With no sample set, the caller's variables stay untouched.
    if (!have_sample) {
        return false;
    }
    time_ms = sample.time_ms;
    flow_rate = sample.flow_rate;
    body_rate = sample.body_rate;
    los_pred = sample.los_pred;
    return true;
}

}  // namespace flow_test
