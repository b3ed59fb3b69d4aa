/*
 * Brings up the controllers on a simulated reference and steps them. The constructor scripts a
 * healthy filter, runs until the reference has switched to it, and only then frees the motor
 * limits and fills the navigation cache. Afterwards a test sets the truth and calls the pass loop,
 * which carries it through to the controllers.
 */
#include "tests/control/support/controllers_rig.h"

#include <gtest/gtest.h>

#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"

namespace control_test {

namespace {

// The reference hands over to the Kalman filter this long after its start.
constexpr uint32_t FILTER_START_MS = 3200;

NV_AHRS_View &create_view(NV_AHRS &ahrs)
{
    NV_AHRS_View *view = ahrs.create_view(ROTATION_NONE);
    EXPECT_NE(view, nullptr);
    return *view;
}

}  // namespace

Controllers::Controllers()
    : view(create_view(rig.ahrs)), inav(rig.ahrs), attitude(view, aparm, motors), position(view, inav, motors, attitude)
{
    aparm.angle_max.set(3000);
    rig.start_logging();
    rig.filter.starts = true;
    rig.filter.horizontal = true;
    rig.filter.yaw_aligned = true;
    set_attitude(0, 0, 0);
    // The filter flags and the level attitude must be in place before this run, as the hand-over
    // happens during it.
    rig.run_ms(FILTER_START_MS);
    EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
    motors.set_limits(false, false, false);
    motors.set_thrust_ceiling(1.0f);
    inav.update();
}

void Controllers::set_attitude(float roll_deg, float pitch_deg, float yaw_deg, const Vector3f &rates)
{
    rig.sensors.set_truth(roll_deg, pitch_deg, yaw_deg, rates);
    // Sensors and filter core get the same attitude, so the two sources agree.
    rig.filter.cores[0].attitude.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
}

// Goes to the scripted filter alone; the inertial cache sees it at its next update.
void Controllers::set_position(const Vector3f &position_ned, const Vector3f &velocity_ned)
{
    rig.filter.pos_ne = Vector2f(position_ned.x, position_ned.y);
    rig.filter.pos_d = position_ned.z;
    rig.filter.velocity = velocity_ned;
}

void Controllers::passes(uint32_t n, const std::function<void()> &work)
{
    for (uint32_t i = 0; i < n; i++) {
        rig.passes(1);
        inav.update();
        attitude.set_dt(PASS_S);
        position.set_dt(PASS_S);
        motors.set_dt(PASS_S);
        // Calling an empty std::function would throw, and the default argument is empty.
        if (work) {
            work();
        }
    }
}

uint32_t internal_errors()
{
    return NV::internalerror().internal_errors;
}

}  // namespace control_test
