// The attitude controller's inputs: each shapes its request into the attitude target
// and its angular velocity, then runs the angle loop.
#include <math.h>

#include "control/attitude/attitude_control.h"
#include "estimation/ahrs/ahrs_view.h"

namespace {

// Pitch of Euler-rate inputs without shaping stays within this, rad.
constexpr float EULER_PITCH_MAX = 1.4835298f;  // 85 degrees

// Inputs arrive in centidegrees, or centidegrees per second: 4500 becomes 45 degrees, 0.785 rad.
float cd_to_rad(float cd)
{
    return radians(cd * 0.01f);
}

}  // namespace

// The limits depend on the Euler target, so the inputs call update_euler_angle_target before they
// come here.
Vector3f SK_AttitudeControl::euler_accel_limits() const
{
    return euler_accel_limit(_euler_angle_target, Vector3f(get_accel_roll_max_radss(), get_accel_pitch_max_radss(),
                                                           get_accel_yaw_max_radss()));
}

// Sets the x and y Euler rates from the angles still to go and leaves z to the caller, which needs
// the returned limits to shape yaw. Both rates start from their last values, so _euler_rate_target
// must persist between calls.
Vector3f SK_AttitudeControl::shape_lean_angles(float roll, float pitch)
{
    const Vector3f accel = euler_accel_limits();
    // Wrapping takes the short way round: from 170 degrees to a request of -170, the difference of
    // -340 becomes 20.
    _euler_rate_target.x =
        input_shaping_angle(wrap_PI(roll - _euler_angle_target.x), _input_tc, accel.x, _euler_rate_target.x, _dt);
    _euler_rate_target.y =
        input_shaping_angle(wrap_PI(pitch - _euler_angle_target.y), _input_tc, accel.y, _euler_rate_target.y, _dt);
    return accel;
}

void SK_AttitudeControl::ang_vel_target_from_euler_rates()
{
    _ang_vel_target = euler_rate_to_ang_vel(_euler_angle_target, _euler_rate_target);
    ang_vel_limit(_ang_vel_target, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(),
                  get_ang_vel_yaw_max_rads());
    // The limit may have cut the body rates, so the Euler rates are worked out again from them.
    // Otherwise the next call would start shaping from a rate that was not used.
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
}

// Roll and pitch are angles, yaw is a rate. With shaping on, only the rate targets are set here;
// with it off, the attitude target jumps to the request and the rates are zeroed, so no rate from
// an earlier shaped call is left for the angle loop.
void SK_AttitudeControl::input_euler_angle_roll_pitch_euler_rate_yaw(float euler_roll_angle_cd,
                                                                     float euler_pitch_angle_cd,
                                                                     float euler_yaw_rate_cds)
{
    const float roll = cd_to_rad(euler_roll_angle_cd) + get_roll_trim_rad();
    const float pitch = cd_to_rad(euler_pitch_angle_cd);
    const float yaw_rate = cd_to_rad(euler_yaw_rate_cds);
    update_euler_angle_target();

    if (_rate_bf_ff_enabled.get() != 0) {
        const Vector3f accel = shape_lean_angles(roll, pitch);
        _euler_rate_target.z = input_shaping_ang_vel(_euler_rate_target.z, yaw_rate, accel.z, _dt, _rate_y_tc);
        ang_vel_target_from_euler_rates();
    } else {
        _euler_angle_target.x = roll;
        _euler_angle_target.y = pitch;
        // Without shaping the yaw rate is integrated into the heading: 9000 cd/s over a 0.0025 s
        // step adds 0.0039 rad, or 0.225 degrees.
        _euler_angle_target.z += yaw_rate * _dt;
        _attitude_target.from_euler(_euler_angle_target);
        _euler_rate_target.zero();
        _ang_vel_target.zero();
    }
    attitude_controller_run_quat();
}

void SK_AttitudeControl::input_euler_angle_roll_pitch_yaw(float euler_roll_angle_cd, float euler_pitch_angle_cd,
                                                          float euler_yaw_angle_cd, bool slew_yaw)
{
    const float roll = cd_to_rad(euler_roll_angle_cd) + get_roll_trim_rad();
    const float pitch = cd_to_rad(euler_pitch_angle_cd);
    const float yaw = cd_to_rad(euler_yaw_angle_cd);
    const float slew_max = get_slew_yaw_max_rads();
    update_euler_angle_target();

    if (_rate_bf_ff_enabled.get() != 0) {
        const Vector3f accel = shape_lean_angles(roll, pitch);
        _euler_rate_target.z = input_shaping_angle(wrap_PI(yaw - _euler_angle_target.z), _input_tc, accel.z,
                                                   _euler_rate_target.z, _dt);
        if (slew_yaw) {
            _euler_rate_target.z = constrain_float(_euler_rate_target.z, -slew_max, slew_max);
        }
        ang_vel_target_from_euler_rates();
    } else {
        _euler_angle_target.x = roll;
        _euler_angle_target.y = pitch;
        if (slew_yaw) {
            const float step = slew_max * _dt;
            // The inner wrap picks the short way and the outer one keeps the heading in range. At
            // 60 degrees/s and 0.0025 s a call turns at most 0.15 degrees, so a target of 179 with
            // a request of -179 goes to 179.15.
            _euler_angle_target.z = wrap_PI(
                _euler_angle_target.z + constrain_float(wrap_PI(yaw - _euler_angle_target.z), -step, step));
        } else {
            _euler_angle_target.z = yaw;
        }
        _attitude_target.from_euler(_euler_angle_target);
        _euler_rate_target.zero();
        _ang_vel_target.zero();
    }
    attitude_controller_run_quat();
}

void SK_AttitudeControl::input_euler_rate_roll_pitch_yaw(float euler_roll_rate_cds, float euler_pitch_rate_cds,
                                                         float euler_yaw_rate_cds)
{
    const Vector3f rates(cd_to_rad(euler_roll_rate_cds), cd_to_rad(euler_pitch_rate_cds),
                         cd_to_rad(euler_yaw_rate_cds));
    update_euler_angle_target();

    if (_rate_bf_ff_enabled.get() != 0) {
        const Vector3f accel = euler_accel_limits();
        _euler_rate_target.x = input_shaping_ang_vel(_euler_rate_target.x, rates.x, accel.x, _dt, _rate_rp_tc);
        _euler_rate_target.y = input_shaping_ang_vel(_euler_rate_target.y, rates.y, accel.y, _dt, _rate_rp_tc);
        _euler_rate_target.z = input_shaping_ang_vel(_euler_rate_target.z, rates.z, accel.z, _dt, _rate_y_tc);
        _ang_vel_target = euler_rate_to_ang_vel(_euler_angle_target, _euler_rate_target);
    } else {
        _euler_angle_target.x = wrap_PI(_euler_angle_target.x + rates.x * _dt);
        // Near 90 degrees of pitch, Euler roll and yaw turn about the same axis. Stopping at 85
        // keeps the angles distinct, so a pitch rate that is held on leaves the target resting
        // there.
        _euler_angle_target.y = constrain_float(_euler_angle_target.y + rates.y * _dt, -EULER_PITCH_MAX,
                                                EULER_PITCH_MAX);
        _euler_angle_target.z = wrap_2PI(_euler_angle_target.z + rates.z * _dt);
        _euler_rate_target.zero();
        _ang_vel_target.zero();
        _attitude_target.from_euler(_euler_angle_target);
    }
    attitude_controller_run_quat();
}

// Starts from the previous _ang_vel_target and overwrites it, so a second call in the same pass
// would shape twice. Roll and pitch share a time constant; yaw has its own.
void SK_AttitudeControl::shape_body_rates(const Vector3f &rates)
{
    _ang_vel_target.x = input_shaping_ang_vel(_ang_vel_target.x, rates.x, get_accel_roll_max_radss(), _dt, _rate_rp_tc);
    _ang_vel_target.y =
        input_shaping_ang_vel(_ang_vel_target.y, rates.y, get_accel_pitch_max_radss(), _dt, _rate_rp_tc);
    _ang_vel_target.z = input_shaping_ang_vel(_ang_vel_target.z, rates.z, get_accel_yaw_max_radss(), _dt, _rate_y_tc);
}

void SK_AttitudeControl::input_rate_bf_roll_pitch_yaw(float roll_rate_bf_cds, float pitch_rate_bf_cds,
                                                      float yaw_rate_bf_cds)
{
    const Vector3f rates(cd_to_rad(roll_rate_bf_cds), cd_to_rad(pitch_rate_bf_cds), cd_to_rad(yaw_rate_bf_cds));
    update_euler_angle_target();

    if (_rate_bf_ff_enabled.get() != 0) {
        shape_body_rates(rates);
        ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
    } else {
        Quaternion step;
        // The three rates make one rotation about a single axis, so no order of roll, pitch and
        // yaw has to be chosen. Multiplying on the right applies it in the target's own axes.
        step.from_axis_angle(rates * _dt);
        _attitude_target = _attitude_target * step;
        _attitude_target.normalize();
        _euler_rate_target.zero();
        _ang_vel_target.zero();
    }
    attitude_controller_run_quat();
}

// Skips the angle loop: the shaped rates go straight to _ang_vel_body, and shaping happens
// whatever _rate_bf_ff_enabled says.
void SK_AttitudeControl::input_rate_bf_roll_pitch_yaw_2(float roll_rate_bf_cds, float pitch_rate_bf_cds,
                                                        float yaw_rate_bf_cds)
{
    shape_body_rates(Vector3f(cd_to_rad(roll_rate_bf_cds), cd_to_rad(pitch_rate_bf_cds), cd_to_rad(yaw_rate_bf_cds)));
    _ang_vel_body = _ang_vel_target;
    // The unused target follows the vehicle, ready for a change of mode.
    _attitude_target = attitude_body();
    update_euler_angle_target();
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
}

// Keeps an attitude error of its own, built up from the difference between demanded and measured
// rates, and adds the rate correction it calls for to the shaped rates. The attitude target is
// derived from that error rather than the other way round.
void SK_AttitudeControl::input_rate_bf_roll_pitch_yaw_3(float roll_rate_bf_cds, float pitch_rate_bf_cds,
                                                        float yaw_rate_bf_cds)
{
    // The integrated rate error, at most 30 degrees.
    Vector3f error;
    _attitude_ang_error.to_axis_angle(error);
    const float error_length = error.length();
    // Scaling shortens the error but keeps its axis: 45 degrees is multiplied by 30 / 45. The test
    // also means the division is not reached with a zero length.
    if (error_length > THRUST_ERROR_ANGLE) {
        error *= THRUST_ERROR_ANGLE / error_length;
        _attitude_ang_error.from_axis_angle(error);
    }
    Quaternion update;
    // This must precede shape_body_rates, since it compares the gyro with the demand left by the
    // last call, not with the new one.
    update.from_axis_angle((_ang_vel_target - _ahrs.get_gyro_latest()) * _dt);
    _attitude_ang_error = update * _attitude_ang_error;

    shape_body_rates(Vector3f(cd_to_rad(roll_rate_bf_cds), cd_to_rad(pitch_rate_bf_cds), cd_to_rad(yaw_rate_bf_cds)));

    // Rebuilt on each call, so the target leads the vehicle by exactly the stored error.
    _attitude_target = attitude_body() * _attitude_ang_error;
    update_euler_angle_target();
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);

    _attitude_ang_error.to_axis_angle(error);
    _ang_vel_body = update_ang_vel_target_from_att_error(error) + _ang_vel_target;
    _attitude_ang_error.normalize();
}

// Turns the target at once by the given step, without shaping. Steps add up over calls, in the
// axes of the target as it then stands: 100 cd of roll sent five times makes 5 degrees.
void SK_AttitudeControl::input_angle_step_bf_roll_pitch_yaw(float roll_angle_step_bf_cd,
                                                            float pitch_angle_step_bf_cd, float yaw_angle_step_bf_cd)
{
    Quaternion step;
    step.from_axis_angle(
        Vector3f(cd_to_rad(roll_angle_step_bf_cd), cd_to_rad(pitch_angle_step_bf_cd), cd_to_rad(yaw_angle_step_bf_cd)));
    _attitude_target = _attitude_target * step;
    _attitude_target.normalize();
    update_euler_angle_target();
    // A step carries no rate, so one left by an earlier input is dropped before the angle loop
    // runs.
    _ang_vel_target.zero();
    _euler_rate_target.zero();
    attitude_controller_run_quat();
}

// attitude_desired_quat is both input and output: it is moved on by the rate for the next call, so
// a caller must either keep the returned value or set it afresh. The rate comes by value, and
// limiting it does not reach the caller.
void SK_AttitudeControl::input_quaternion(Quaternion &attitude_desired_quat, Vector3f ang_vel_target)
{
    update_euler_angle_target();
    // Inverse target times request is the rotation still to make, seen in the target's own axes,
    // so its components can drive the body rates one by one.
    Vector3f error;
    (_attitude_target.inverse() * attitude_desired_quat).to_axis_angle(error);
    ang_vel_limit(ang_vel_target, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(),
                  get_ang_vel_yaw_max_rads());

    if (_rate_bf_ff_enabled.get() != 0) {
        _ang_vel_target.x = input_shaping_angle(wrap_PI(error.x), _input_tc, get_accel_roll_max_radss(),
                                                _ang_vel_target.x, ang_vel_target.x, get_ang_vel_roll_max_rads(), _dt);
        _ang_vel_target.y = input_shaping_angle(wrap_PI(error.y), _input_tc, get_accel_pitch_max_radss(),
                                                _ang_vel_target.y, ang_vel_target.y, get_ang_vel_pitch_max_rads(), _dt);
        _ang_vel_target.z = input_shaping_angle(wrap_PI(error.z), _input_tc, get_accel_yaw_max_radss(),
                                                _ang_vel_target.z, ang_vel_target.z, get_ang_vel_yaw_max_rads(), _dt);
    } else {
        _attitude_target = attitude_desired_quat;
        _ang_vel_target = ang_vel_target;
    }
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);

    // The request moves on by its own rate.
    Quaternion step;
    // At 1 rad/s and 0.0025 s the request turns 0.0025 rad per call. Doing this after the error
    // was taken makes it count from the next call.
    step.from_axis_angle(ang_vel_target * _dt);
    attitude_desired_quat = attitude_desired_quat * step;
    attitude_desired_quat.normalize();

    attitude_controller_run_quat();
}

void SK_AttitudeControl::input_thrust_vector_rate_heading(const Vector3f &thrust_vector, float heading_rate_cds,
                                                          bool slew_yaw)
{
    update_euler_angle_target();
    float heading_rate = cd_to_rad(heading_rate_cds);
    if (slew_yaw) {
        const float slew_max = get_slew_yaw_max_rads();
        heading_rate = constrain_float(heading_rate, -slew_max, slew_max);
    }

    Quaternion correction;
    Vector3f error;
    float thrust_angle;
    float thrust_error_angle;
    // The heading of 0 is a filler: error.z is not read below, and yaw follows heading_rate
    // instead.
    thrust_vector_rotation_angles(attitude_from_thrust_vector(thrust_vector, 0.0f), _attitude_target, correction,
                                  error, thrust_angle, thrust_error_angle);

    if (_rate_bf_ff_enabled.get() != 0) {
        _ang_vel_target.x = input_shaping_angle(error.x, _input_tc, get_accel_roll_max_radss(), _ang_vel_target.x, _dt);
        _ang_vel_target.y = input_shaping_angle(error.y, _input_tc, get_accel_pitch_max_radss(), _ang_vel_target.y, _dt);
        _ang_vel_target.z =
            input_shaping_ang_vel(_ang_vel_target.z, heading_rate, get_accel_yaw_max_radss(), _dt, _rate_y_tc);
        ang_vel_limit(_ang_vel_target, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(),
                      get_ang_vel_yaw_max_rads());
    } else {
        Quaternion yaw_step;
        yaw_step.from_axis_angle(Vector3f(0.0f, 0.0f, heading_rate * _dt));
        // The correction goes first, so the yaw step turns about the z axis of the corrected
        // target.
        _attitude_target = _attitude_target * correction * yaw_step;
        _euler_rate_target.zero();
        _ang_vel_target.zero();
    }
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
    attitude_controller_run_quat();
}

void SK_AttitudeControl::input_thrust_vector_heading(const Vector3f &thrust_vector, float heading_angle_cd,
                                                     float heading_rate_cds)
{
    update_euler_angle_target();
    const float slew_max = get_slew_yaw_max_rads();
    // Clamped here because the shaping below takes it as the rate to arrive with, next to slew_max
    // as the bound.
    const float heading_rate = constrain_float(cd_to_rad(heading_rate_cds), -slew_max, slew_max);
    const Quaternion desired = attitude_from_thrust_vector(thrust_vector, cd_to_rad(heading_angle_cd));

    if (_rate_bf_ff_enabled.get() != 0) {
        Quaternion correction;
        Vector3f error;
        float thrust_angle;
        float thrust_error_angle;
        thrust_vector_rotation_angles(desired, _attitude_target, correction, error, thrust_angle, thrust_error_angle);
        _ang_vel_target.x = input_shaping_angle(error.x, _input_tc, get_accel_roll_max_radss(), _ang_vel_target.x, _dt);
        _ang_vel_target.y = input_shaping_angle(error.y, _input_tc, get_accel_pitch_max_radss(), _ang_vel_target.y, _dt);
        _ang_vel_target.z = input_shaping_angle(error.z, _input_tc, get_accel_yaw_max_radss(), _ang_vel_target.z,
                                                heading_rate, slew_max, _dt);
        ang_vel_limit(_ang_vel_target, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(), slew_max);
    } else {
        _attitude_target = desired;
        _euler_rate_target.zero();
        _ang_vel_target.zero();
    }
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
    attitude_controller_run_quat();
}

// ANGLE_ONLY is the angle input with a rate of 0, and RATE_ONLY has its rate held to the slew
// limit. For another mode value no input runs, so the targets stay as they were.
void SK_AttitudeControl::input_thrust_vector_heading(const Vector3f &thrust_vector, const HeadingCommand &heading)
{
    switch (heading.heading_mode) {
    case HeadingCommand::ANGLE_ONLY:
        input_thrust_vector_heading(thrust_vector, heading.yaw_angle_cd, 0.0f);
        break;
    case HeadingCommand::ANGLE_AND_RATE:
        input_thrust_vector_heading(thrust_vector, heading.yaw_angle_cd, heading.yaw_rate_cds);
        break;
    case HeadingCommand::RATE_ONLY:
        input_thrust_vector_rate_heading(thrust_vector, heading.yaw_rate_cds, true);
        break;
    default:
        break;
    }
}

// Works on the caller's values and changes no controller state, so it can be stepped ahead with a
// dt of its own. target_ang_vel is both the starting rate and the result, and must be carried from
// step to step.
void SK_AttitudeControl::input_shaping_rate_predictor(const Vector2f &error_angle, Vector2f &target_ang_vel,
                                                      float dt) const
{
    if (_rate_bf_ff_enabled.get() != 0) {
        target_ang_vel.x =
            input_shaping_angle(wrap_PI(error_angle.x), _input_tc, get_accel_roll_max_radss(), target_ang_vel.x, dt);
        target_ang_vel.y =
            input_shaping_angle(wrap_PI(error_angle.y), _input_tc, get_accel_pitch_max_radss(), target_ang_vel.y, dt);
    } else {
        // Without shaping the rate is error times gain: 0.1 rad at a gain of 4.5 gives 0.45 rad/s,
        // and the incoming rate plays no part.
        const Vector3f gain = angle_P_gains();
        target_ang_vel.x = wrap_PI(error_angle.x) * gain.x;
        target_ang_vel.y = wrap_PI(error_angle.y) * gain.y;
    }
    Vector3f limited(target_ang_vel.x, target_ang_vel.y, 0.0f);
    ang_vel_limit(limited, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(), 0.0f);
    target_ang_vel = Vector2f(limited.x, limited.y);
}
