// The attitude and position controllers on the estimator tests' reference with fake
// sensors: the test sets the truth (attitude, rates, position, velocity) that the fake
// sensors and the scripted Kalman filter report, and runs main-loop passes that update
// the reference, the navigation cache and the controllers' time step before its own work.
// A quad X mixer (not set up: nothing is sent) gives the controllers its hover throttle,
// spool state and saturation flags. Each test runs on a freshly booted board
// (ahrs_test::on_board).
#pragma once

#include <functional>

#include "control/attitude/attitude_control_multi.h"
#include "control/motors/motors_matrix.h"
#include "control/position/pos_control.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "tests/estimation/support/ahrs_rig.h"

namespace control_test {

constexpr float PASS_S = 0.0025f;

// The mixer with its saturation flags and thrust ceiling at the test's hand.
class TestMotors : public NV_MotorsMatrix {
public:
    TestMotors() : NV_MotorsMatrix(400) {}
    void set_limits(bool roll_pitch_yaw, bool throttle_lower, bool throttle_upper)
    {
        limit = {roll_pitch_yaw, roll_pitch_yaw, roll_pitch_yaw, throttle_lower, throttle_upper};
    }
    void set_thrust_ceiling(float ceiling) { _thrust_ceiling = ceiling; }
    void set_throttle_slew_rate(float rate) { _throttle_slew_rate = rate; }
    // What the mixer delivered and its filtered demand.
    void set_throttle_delivered(float filtered, float out)
    {
        _throttle_filter.reset(filtered);
        _throttle_out = out;
    }
};

// The attitude controller with its throttle-mix settings at the test's hand.
class TestAttitude : public SK_AttitudeControl_Multi {
public:
    using SK_AttitudeControl_Multi::SK_AttitudeControl_Multi;
    NV_Float &mix_min() { return _thr_mix_min; }
    NV_Float &mix_max() { return _thr_mix_max; }
    NV_Float &mix_man() { return _thr_mix_man; }
    NV_Float &gain_boost() { return _throttle_gain_boost; }
    float mix_desired() const { return _throttle_rpy_mix_desired; }
};

struct Controllers {
    // The reference runs on the scripted filter (started, level, at the origin) and logs
    // into memory; the motors are unsaturated with full thrust available.
    Controllers();

    // The truth: attitude in degrees with body rates (rad/s), and position (m) and
    // velocity (m/s) north-east-down from the origin.
    void set_attitude(float roll_deg, float pitch_deg, float yaw_deg, const Vector3f &rates = Vector3f());
    void set_position(const Vector3f &position_ned, const Vector3f &velocity_ned = Vector3f());

    // Main-loop passes: the reference, the navigation cache and the time steps, then `work`.
    void passes(uint32_t n, const std::function<void()> &work = {});

    ahrs_test::Rig rig;
    NV_AHRS_View &view;
    NV_InertialNav inav;
    NV_MultiRaviri aparm;
    TestMotors motors;
    TestAttitude attitude;
    SK_PosControl position;
};

// The internal-error mask so far.
uint32_t internal_errors();

}  // namespace control_test
