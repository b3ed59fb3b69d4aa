/*
 * Turns the pilot's lean into position, velocity and acceleration targets for the horizontal
 * position controller. An init_target call sets the limits and starting state; after that, each
 * pass sets or clears the pilot's acceleration and then calls update. The stick's direct
 * acceleration is the feed-forward, while the predicted one is integrated into the velocity, which
 * drag, brake, speed limit and avoidance then shape in that order. The brake is also subtracted
 * from the stored pilot acceleration, so that value has to be renewed before the next update.
 */
#include "control/wpnav/loiter.h"

#include <math.h>

#include "board/hal/system.h"
#include "control/attitude/attitude_control.h"
#include "control/avoidance/avoidance.h"
#include "control/position/pos_control.h"
#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_Loiter::var_info[] = {
    // Lean-angle limit, degrees; 0: two thirds of the vehicle's and the position
    // controller's limit.
    PARAM_ROW("ANG_MAX", 1, SK_Loiter, _angle_max, 0.0f),
    // Largest horizontal speed, cm/s.
    PARAM_ROW("SPEED", 2, SK_Loiter, _speed_cms, 1250.0f),
    // Acceleration of position corrections and avoidance, cm/s^2.
    PARAM_ROW("ACC_MAX", 3, SK_Loiter, _accel_cmss, 500.0f),
    // Largest braking deceleration, cm/s^2.
    PARAM_ROW("BRK_ACCEL", 4, SK_Loiter, _brake_accel_cmss, 250.0f),
    // Jerk limit of the brake, cm/s^3.
    PARAM_ROW("BRK_JERK", 5, SK_Loiter, _brake_jerk_max_cmsss, 500.0f),
    // Time from centred sticks to the start of braking, s.
    PARAM_ROW("BRK_DELAY", 6, SK_Loiter, _brake_delay, 1.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_Loiter::SK_Loiter(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control,
                     const SK_AttitudeControl &attitude_control)
    : _inav(inav), _ahrs(ahrs), _pos_control(pos_control), _attitude_control(attitude_control)
{
    NV_Param::setup_object_defaults(this, var_info);
}

// Level flight at lean angle a gives g * tan(a): a 20 degree limit allows about 357 cm/s^2, so an
// acceleration of 500 is lowered to that. Both init_target methods call this before they pass the
// acceleration on.
void SK_Loiter::sanity_check_params()
{
    _speed_cms.set(fmaxf(_speed_cms, SPEED_MIN_CMS));
    const float angle_max_rad = _attitude_control.lean_angle_max_cd() * 0.01f * DEG_TO_RAD;
    _accel_cmss.set(fminf(_accel_cmss, GRAVITY_MSS * 100.0f * tanf(angle_max_rad)));
}

// The present heading turns the body lean into north and east acceleration; the vertical part is
// dropped.
Vector2f SK_Loiter::accel_of_lean(float roll_rad, float pitch_rad) const
{
    const Vector3f accel = SK_PosControl::lean_angles_to_accel(Vector3f(roll_rad, pitch_rad, _ahrs.get_yaw()));
    return Vector2f(accel.x, accel.y);
}

void SK_Loiter::init_target()
{
    sanity_check_params();
    _pos_control.set_correction_speed_accel_xy(VEL_CORRECTION_MAX_CMS, _accel_cmss);
    _pos_control.get_pos_xy_p().set_error_max(POS_CORRECTION_MAX_CM);
    _pos_control.relax_velocity_controller_xy();

    // The prediction starts from the acceleration and lean the controller is already asking for,
    // so the first passes continue the present motion without a jump.
    const Vector3f accel_target = _pos_control.get_accel_target_cmss();
    _predicted_accel = Vector2f(accel_target.x, accel_target.y);
    _predicted_euler_angle =
        Vector2f(_pos_control.get_roll_cd(), _pos_control.get_pitch_cd()) * (0.01f * DEG_TO_RAD);
    _brake_accel = 0.0f;
}

void SK_Loiter::init_target(const Vector2f &position)
{
    sanity_check_params();
    _pos_control.set_correction_speed_accel_xy(VEL_CORRECTION_MAX_CMS, _accel_cmss);
    _pos_control.get_pos_xy_p().set_error_max(POS_CORRECTION_MAX_CM);
    // This call sets its own position target, so the requested position has to be written after
    // it, as the last step.
    _pos_control.init_xy_controller_stopping_point();

    // Nothing is carried over from an earlier loiter: no stick input, predicted lean or brake.
    _desired_accel.zero();
    _predicted_accel.zero();
    _predicted_euler_angle.zero();
    _brake_accel = 0.0f;
    _pos_control.set_pos_target_xy_cm(position.x, position.y);
}

// Needed on every pass while the pilot steers, since the prediction advances by one time step per
// call. It uses the attitude controller's time step, in keeping with the shaping it imitates.
void SK_Loiter::set_pilot_desired_acceleration(float roll_cd, float pitch_cd)
{
    const float dt = _attitude_control.get_dt();
    const float roll = roll_cd * 0.01f * DEG_TO_RAD;
    const float pitch = pitch_cd * 0.01f * DEG_TO_RAD;
    _desired_accel = accel_of_lean(roll, pitch);

    // The error is taken against the lean predicted on the previous pass. The predictor turns it
    // into a rate, which is integrated into the new lean, so the predicted acceleration trails the
    // stick as the vehicle would.
    const Vector2f angle_error(wrap_PI(roll - _predicted_euler_angle.x), wrap_PI(pitch - _predicted_euler_angle.y));
    _attitude_control.input_shaping_rate_predictor(angle_error, _predicted_euler_rate, dt);
    _predicted_euler_angle += _predicted_euler_rate * dt;
    _predicted_accel = accel_of_lean(_predicted_euler_angle.x, _predicted_euler_angle.y);
}

// With limits of 4500 for the vehicle and 3000 for the position controller, LOIT_ANG_MAX 0 gives
// 2000, 25 gives 2500, and 40 is capped at 3000.
float SK_Loiter::get_angle_max_cd() const
{
    if (is_positive(_angle_max)) {
        return fminf(_angle_max * 100.0f, _pos_control.get_lean_angle_max_cd());
    }
    return fminf(_attitude_control.lean_angle_max_cd(), _pos_control.get_lean_angle_max_cd()) * (2.0f / 3.0f);
}

// The targets must be written before the controller runs, or it would work on those of the
// previous pass.
void SK_Loiter::update(bool avoidance_on)
{
    calc_desired_velocity(avoidance_on);
    _pos_control.update_xy_controller();
}

void SK_Loiter::soften_for_landing()
{
    _pos_control.soften_for_landing_xy();
}

void SK_Loiter::get_stopping_point_xy(Vector2f &stopping_point) const
{
    _pos_control.get_stopping_point_xy_cm(stopping_point);
}

float SK_Loiter::get_roll_cd() const
{
    return _pos_control.get_roll_cd();
}

float SK_Loiter::get_pitch_cd() const
{
    return _pos_control.get_pitch_cd();
}

Vector3f SK_Loiter::get_thrust_vector() const
{
    return _pos_control.get_thrust_vector();
}

float SK_Loiter::brake_request(float speed, float dt)
{
    // Any stick acceleration restamps the timer, so the delay counts from the last pass with
    // input. A brake left in the stored acceleration from an earlier update would count as input
    // as well.
    if (!is_zero(_desired_accel.x) || !is_zero(_desired_accel.y)) {
        _brake_timer = NV_HAL::millis();
        return 0.0f;
    }
    if (float(NV_HAL::millis() - _brake_timer) > _brake_delay * 1000.0f) {
        // The requested deceleration shrinks with the speed, so the vehicle eases to a stop; the
        // clamp keeps it between 0 and LOIT_BRK_ACCEL.
        const float request = sqrt_controller(speed, _pos_control.get_vel_xy_pid().kP() * 0.5f,
                                              _brake_jerk_max_cmsss, dt);
        return constrain_float(request, 0.0f, _brake_accel_cmss);
    }
    return 0.0f;
}

void SK_Loiter::calc_desired_velocity(bool avoidance_on)
{
    float ground_speed_limit;
    float nav_gain_scaler;
    _ahrs.ahrs().getControlLimits(ground_speed_limit, nav_gain_scaler);
    // The estimator's limit is in m/s and is scaled to cm/s. The lower bound also keeps the
    // divisor of the drag above zero.
    const float speed_limit = fmaxf(fminf(_speed_cms, ground_speed_limit * 100.0f), SPEED_MIN_CMS);
    const float pilot_accel_max = angle_to_accel(get_angle_max_cd() * 0.01f) * 100.0f;
    const float dt = _pos_control.get_dt();
    // A negative time step would integrate backwards, so the targets are left as they are.
    if (is_negative(dt)) {
        return;
    }

    const Vector3f vel_desired = _pos_control.get_vel_desired_cms();
    Vector2f desired_vel = Vector2f(vel_desired.x, vel_desired.y) + _predicted_accel * dt;
    float desired_speed = desired_vel.length();
    Vector2f brake_vector;
    // The direction of travel is undefined at zero speed, so drag and brake are skipped there.
    if (!is_zero(desired_speed)) {
        const Vector2f unit = desired_vel / desired_speed;
        // A drag in proportion to the speed caps it where it balances the pilot's most.
        const float drag = pilot_accel_max * desired_speed / speed_limit;
        // With the pilot's most at 500 cm/s^2 and a limit of 1250 cm/s, the drag at 625 cm/s is
        // 250, and at 1250 it is the full 500. The brake is asked for before the stored
        // acceleration is changed below, as it tests that for stick input.
        const float brake = brake_request(desired_speed, dt);
        const float jerk_step = _brake_jerk_max_cmsss * dt;
        // The brake moves by at most the jerk limit times dt: at 500 cm/s^3 it needs half a second
        // to reach 250 cm/s^2. It fades at the same pace when the pilot takes over again.
        _brake_accel += constrain_float(brake - _brake_accel, -jerk_step, jerk_step);
        brake_vector = unit * _brake_accel;
        // The floor of 0 lets drag and brake stop the vehicle but never push it backwards.
        desired_speed = fmaxf(desired_speed - (drag + _brake_accel) * dt, 0.0f);
        desired_vel = unit * desired_speed;
    }
    // The feed-forward has to carry the same braking as the velocity; the drag acts on the
    // velocity alone.
    _desired_accel -= brake_vector;

    const float speed = desired_vel.length();
    // The drag only approaches the limit gradually, so this cut enforces it at once, for instance
    // when the estimator lowers it in flight.
    if (speed > speed_limit) {
        desired_vel *= speed_limit / speed;
    }

    // Avoidance comes last, so no later step alters its velocity. The vertical speed goes in as 0
    // and only the horizontal result is used.
    SK_Avoid *avoid = NV::sk_avoid();
    if (avoidance_on && avoid != nullptr) {
        Vector3f vel3(desired_vel.x, desired_vel.y, 0.0f);
        bool backing_up = false;
        avoid->adjust_velocity(vel3, backing_up, _pos_control.get_pos_xy_p().kP(), _accel_cmss,
                               _pos_control.get_pos_z_p().kP(), _pos_control.get_max_accel_z_cmss(), dt);
        desired_vel = Vector2f(vel3.x, vel3.y);
    }

    const Vector3f target = _pos_control.get_pos_target_cm();
    // The position target advances by the same velocity that is handed over, so the two agree: 400
    // cm/s over 0.0025 s moves it by 1 cm.
    const Vector2f position = Vector2f(target.x, target.y) + desired_vel * dt;
    _pos_control.set_pos_vel_accel_xy(position, desired_vel, _desired_accel);
}
