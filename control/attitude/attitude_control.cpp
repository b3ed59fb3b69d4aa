/*
 * Turns the difference between a target attitude and the measured one into body rates, and moves
 * the target along at its own rate. attitude_controller_run_quat does this once per step of _dt:
 * it splits the error into tilt and heading, applies the angle gains and limits, and blends in the
 * target's rate as feedforward. The shaping functions bound how fast a target rate may change, and
 * the reset functions bring the target back to the measured attitude. _attitude_target is the
 * state they share; the resets refresh the Euler angles right after changing it, because the rate
 * conversions read those angles. Angle gain scales have to be set before the run that is to use
 * them, as it returns them to 1.
 */
#include "control/attitude/attitude_control.h"

#include <math.h>

#include "control/shaping/control_shaping.h"
#include "estimation/ahrs/ahrs_view.h"

SK_AttitudeControl *SK_AttitudeControl::_singleton;

namespace {

constexpr float ANGLE_P_DEFAULT = 4.5f;
// Half the acceleration limit drives the square-root controller, held within these
// (rad/s^2): 40..720 deg/s^2 for roll and pitch, 10..120 deg/s^2 for yaw.
constexpr float ACCEL_RP_CONTROLLER_MIN = 0.6981317f;
constexpr float ACCEL_RP_CONTROLLER_MAX = 12.566371f;
constexpr float ACCEL_Y_CONTROLLER_MIN = 0.17453292f;
constexpr float ACCEL_Y_CONTROLLER_MAX = 2.0943952f;
// The heading error the yaw loop is asked to close at once never exceeds this, rad.
constexpr float HEADING_ERROR_CAP = 0.7853982f;  // 45 degrees
// The lean limit of altitude holding never goes below this, deg.
constexpr float ALTHOLD_LEAN_ANGLE_MIN_DEG = 10.0f;
// The thrust direction of the body (its -z axis).
const Vector3f THRUST_UP{0.0f, 0.0f, -1.0f};

Vector3f elementwise(const Vector3f &a, const Vector3f &b)
{
    return Vector3f(a.x * b.x, a.y * b.y, a.z * b.z);
}

// The axis (normalised) and angle between two unit vectors; the thrust axis when they
// are parallel.
void rotation_between(const Vector3f &from, const Vector3f &to, Vector3f &axis, float &angle)
{
    // The dot product of two unit vectors can round to just above 1, where acosf gives NaN, hence
    // the clamp. A zero cross product has no direction to normalise, so a fixed axis stands in for
    // it.
    axis = from % to;
    angle = acosf(constrain_float(from * to, -1.0f, 1.0f));
    const float length = axis.length();
    if (is_zero(length) || is_zero(angle)) {
        axis = THRUST_UP;
    } else {
        axis /= length;
    }
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_AttitudeControl::var_info[] = {
    // Yaw slew limit of angle inputs, cd/s.
    PARAM_ROW("SLEW_YAW", 2, SK_AttitudeControl, _slew_yaw, 6000),
    // Yaw acceleration limit, cd/s^2; 0 disables shaping on this axis.
    PARAM_ROW("ACCEL_Y_MAX", 4, SK_AttitudeControl, _accel_yaw_max, 27000),
    // 1: shape the inputs and feed the target rates forward; 0: jump the target.
    PARAM_ROW("RATE_FF_ENAB", 5, SK_AttitudeControl, _rate_bf_ff_enabled, 1),
    // Roll and pitch acceleration limits, cd/s^2.
    PARAM_ROW("ACCEL_R_MAX", 6, SK_AttitudeControl, _accel_roll_max, 110000),
    PARAM_ROW("ACCEL_P_MAX", 7, SK_AttitudeControl, _accel_pitch_max, 110000),
    // Throttle boost for the lean angle.
    PARAM_ROW("ANGLE_BOOST", 12, SK_AttitudeControl, _angle_boost_enabled, 1),
    PARAM_NESTED_GROUP("ANG_RLL_", 13, SK_AttitudeControl, _p_angle_roll, SK_P),
    PARAM_NESTED_GROUP("ANG_PIT_", 14, SK_AttitudeControl, _p_angle_pitch, SK_P),
    PARAM_NESTED_GROUP("ANG_YAW_", 15, SK_AttitudeControl, _p_angle_yaw, SK_P),
    // Time constant of the altitude-hold lean-angle limit, s.
    PARAM_ROW("ANG_LIM_TC", 16, SK_AttitudeControl, _angle_limit_tc, 1),
    // Body-rate limits, deg/s; 0 none.
    PARAM_ROW("RATE_R_MAX", 17, SK_AttitudeControl, _ang_vel_roll_max, 0),
    PARAM_ROW("RATE_P_MAX", 18, SK_AttitudeControl, _ang_vel_pitch_max, 0),
    PARAM_ROW("RATE_Y_MAX", 19, SK_AttitudeControl, _ang_vel_yaw_max, 0),
    // Input shaping time constant, s.
    PARAM_ROW("INPUT_TC", 20, SK_AttitudeControl, _input_tc, 0.15f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_AttitudeControl::SK_AttitudeControl(NV_AHRS_View &ahrs, const NV_MultiRaviri &aparm, NV_Motors &motors)
    : _p_angle_roll(ANGLE_P_DEFAULT),
      _p_angle_pitch(ANGLE_P_DEFAULT),
      _p_angle_yaw(ANGLE_P_DEFAULT),
      _ahrs(ahrs),
      _aparm(aparm),
      _motors(motors)
{
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

SK_AttitudeControl::~SK_AttitudeControl()
{
    // A newer controller may have taken over the pointer; destroying an older one must not clear
    // it.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// --- Angle loop ---------------------------------------------------------------------------

Quaternion SK_AttitudeControl::attitude_body() const
{
    // Multiplying a body-frame vector by this quaternion gives the same vector in NED; its inverse
    // goes the other way.
    Quaternion q;
    q.from_rotation_matrix(_ahrs.get_rotation_body_to_ned());
    return q;
}

// One step of the angle loop, leaving the body rates to fly in _ang_vel_body. The target is
// advanced at the end, after the error has been taken, so the correction belongs to the target as
// it stood at the start of the step.
void SK_AttitudeControl::attitude_controller_run_quat()
{
    const Quaternion body = attitude_body();

    Vector3f attitude_error;
    // _attitude_target is passed by reference and may come back with its heading pulled closer to
    // the body.
    thrust_heading_rotation_angles(_attitude_target, body, attitude_error, _thrust_angle, _thrust_error_angle);

    _ang_vel_body = update_ang_vel_target_from_att_error(attitude_error);
    // The limits cover the correction alone; the feedforward is added afterwards and can carry the
    // sum past them.
    ang_vel_limit(_ang_vel_body, get_ang_vel_roll_max_rads(), get_ang_vel_pitch_max_rads(),
                  get_ang_vel_yaw_max_rads());

    // The target's own rate, seen from the body.
    const Vector3f feedforward = (body.inverse() * _attitude_target) * _ang_vel_target;
    const float gyro_z = _ahrs.get_gyro().z;
    _feedforward_scalar = 1.0f;
    if (_thrust_error_angle > THRUST_ERROR_ANGLE_MAX) {
        // Far off the thrust target: the heading waits, yaw follows the gyro.
        _ang_vel_body.z = gyro_z;
    } else if (_thrust_error_angle > THRUST_ERROR_ANGLE) {
        // The factor falls from 1 at THRUST_ERROR_ANGLE to 0 at twice that angle. At 1.5 times the
        // angle it is 0.5: roll and pitch get half their feedforward, and yaw lies midway between
        // its demand and the gyro rate.
        _feedforward_scalar = 1.0f - (_thrust_error_angle - THRUST_ERROR_ANGLE) / THRUST_ERROR_ANGLE;
        _ang_vel_body.x += feedforward.x * _feedforward_scalar;
        _ang_vel_body.y += feedforward.y * _feedforward_scalar;
        // Yaw feedforward goes in whole because the next line fades it together with the heading
        // correction; scaling it here too would apply the factor twice.
        _ang_vel_body.z += feedforward.z;
        _ang_vel_body.z = _ang_vel_body.z * _feedforward_scalar + gyro_z * (1.0f - _feedforward_scalar);
    } else {
        _ang_vel_body += feedforward;
    }

    if (_rate_bf_ff_enabled.get() != 0) {
        Quaternion step;
        // The step is multiplied on the right, since _ang_vel_target is expressed in the target's
        // own frame. With feedforward off the target stays where it was put.
        step.from_axis_angle(_ang_vel_target * _dt);
        _attitude_target = _attitude_target * step;
    }
    // Repeated products drift away from unit length through rounding, and a quaternion that is not
    // of unit length is no pure rotation.
    _attitude_target.normalize();
    // Taken after the target has moved, and kept so that inertial_frame_reset can rebuild the
    // target from it.
    _attitude_ang_error = body.inverse() * _attitude_target;
}

Vector3f SK_AttitudeControl::angle_P_gains() const
{
    return elementwise(Vector3f(_p_angle_roll.kP(), _p_angle_pitch.kP(), _p_angle_yaw.kP()), _angle_P_scale);
}

// Turns the angle error (rad) into a rate demand (rad/s) per axis. The square-root controller is
// used where an acceleration limit exists; a limit of 0 falls back to plain gain times error.
Vector3f SK_AttitudeControl::update_ang_vel_target_from_att_error(const Vector3f &attitude_error_rot_vec_rad)
{
    const Vector3f gain = angle_P_gains();
    const Vector3f accel(get_accel_roll_max_radss(), get_accel_pitch_max_radss(), get_accel_yaw_max_radss());
    const auto axis = [&](float error, float p, float accel_max, float low, float high) {
        if (_use_sqrt_controller && !is_zero(accel_max)) {
            // With a yaw limit of 270 deg/s^2, half is 135, which the bounds cut to 120 deg/s^2.
            return sqrt_controller(error, p, constrain_float(accel_max * 0.5f, low, high), _dt);
        }
        return p * error;
    };
    const Vector3f rate(
        axis(attitude_error_rot_vec_rad.x, gain.x, accel.x, ACCEL_RP_CONTROLLER_MIN, ACCEL_RP_CONTROLLER_MAX),
        axis(attitude_error_rot_vec_rad.y, gain.y, accel.y, ACCEL_RP_CONTROLLER_MIN, ACCEL_RP_CONTROLLER_MAX),
        axis(attitude_error_rot_vec_rad.z, gain.z, accel.z, ACCEL_Y_CONTROLLER_MIN, ACCEL_Y_CONTROLLER_MAX));
    // A scale lasts for one run: it is saved as the one used and then put back to 1, so a caller
    // that wants it to last has to set it before every run.
    _angle_P_scale_used = _angle_P_scale;
    _angle_P_scale = Vector3f(1.0f, 1.0f, 1.0f);
    return rate;
}

// Splits the way from body to target into a tilt that lines up the thrust axes and a turn about
// that axis, so that attitude_target = attitude_body * thrust_vector_correction * heading. Roll
// and pitch can then fix the thrust direction without waiting for the slower yaw.
void SK_AttitudeControl::thrust_vector_rotation_angles(const Quaternion &attitude_target,
                                                       const Quaternion &attitude_body,
                                                       Quaternion &thrust_vector_correction,
                                                       Vector3f &attitude_error, float &thrust_angle,
                                                       float &thrust_error_angle)
{
    const Vector3f desired_thrust = attitude_target * THRUST_UP;
    const Vector3f current_thrust = attitude_body * THRUST_UP;
    // The lean from vertical: 0 when level, pi when upside down.
    thrust_angle = acosf(constrain_float(THRUST_UP * current_thrust, -1.0f, 1.0f));

    Vector3f axis;
    rotation_between(current_thrust, desired_thrust, axis, thrust_error_angle);
    // The axis in the body frame.
    axis = attitude_body.inverse() * axis;
    thrust_vector_correction.from_axis_angle(axis, thrust_error_angle);

    // The tilt axis is at right angles to the body's z axis, so x and y carry the whole tilt.
    Vector3f rotation;
    thrust_vector_correction.to_axis_angle(rotation);
    attitude_error.x = rotation.x;
    attitude_error.y = rotation.y;

    // What remains once the tilt is corrected is the heading error.
    const Quaternion heading = thrust_vector_correction.inverse() * attitude_body.inverse() * attitude_target;
    heading.to_axis_angle(rotation);
    attitude_error.z = rotation.z;
}

// Adds a bound on the heading error to the split above. When the error exceeds it, the caller's
// target is moved as well, so the heading demand cannot run far ahead of the body.
void SK_AttitudeControl::thrust_heading_rotation_angles(Quaternion &attitude_target, const Quaternion &attitude_body,
                                                        Vector3f &attitude_error, float &thrust_angle,
                                                        float &thrust_error_angle) const
{
    Quaternion correction;
    thrust_vector_rotation_angles(attitude_target, attitude_body, correction, attitude_error, thrust_angle,
                                  thrust_error_angle);

    const float rate_p = get_rate_yaw_pid().kP();
    const float angle_p = _p_angle_yaw.kP();
    // The bound divides by the yaw rate gain; with a gain of 0 the error is left unbounded.
    if (is_zero(rate_p)) {
        return;
    }
    // An acceleration limit of 0 ends up at the lower bound here, so the heading bound still
    // applies when yaw shaping is off.
    const float heading_accel_max =
        constrain_float(get_accel_yaw_max_radss() * 0.5f, ACCEL_Y_CONTROLLER_MIN, ACCEL_Y_CONTROLLER_MAX);
    // 1 / rate_p is the rate error whose P term alone reaches 1.0; a gain of 0.2 gives 5 rad/s.
    // The inverse controller turns that rate into the angle error that would ask for it.
    const float heading_error_max = fminf(inv_sqrt_controller(1.0f / rate_p, angle_p, heading_accel_max), HEADING_ERROR_CAP);
    if (!is_zero(angle_p) && fabsf(attitude_error.z) > heading_error_max) {
        // A heading the yaw loop cannot reach in time: the target moves to within reach.
        attitude_error.z = constrain_float(wrap_PI(attitude_error.z), -heading_error_max, heading_error_max);
        Quaternion heading;
        heading.from_axis_angle(Vector3f(0.0f, 0.0f, attitude_error.z));
        // The same product as in the split, with the shortened heading: the target's thrust
        // direction is kept and just its heading changes.
        attitude_target = attitude_body * correction * heading;
    }
}

// --- Shaping and geometry -----------------------------------------------------------------

float SK_AttitudeControl::input_shaping_ang_vel(float target_ang_vel, float desired_ang_vel, float accel_max, float dt,
                                                float input_tc)
{
    // The optional lag comes first and the acceleration clamp second, so the smoothed rate is
    // bounded too. A time constant of 0 skips the lag.
    if (is_positive(input_tc)) {
        const float tc = fmaxf(input_tc, 0.01f);
        desired_ang_vel = target_ang_vel + sqrt_controller(desired_ang_vel - target_ang_vel, 1.0f / tc, 0.0f, dt) * dt;
    }
    if (is_positive(accel_max)) {
        // With 10 rad/s^2 and a dt of 0.01 s the rate may move 0.1 rad/s per call: from 1.0
        // towards 2.0 it returns 1.1.
        const float step = accel_max * dt;
        return constrain_float(desired_ang_vel, target_ang_vel - step, target_ang_vel + step);
    }
    return desired_ang_vel;
}

// Returns the next target rate that closes error_angle on top of the rate already wanted. The rate
// limit is applied before the acceleration limit, so a target rate that starts above max_ang_vel
// is brought down gradually instead of in one jump.
float SK_AttitudeControl::input_shaping_angle(float error_angle, float input_tc, float accel_max, float target_ang_vel,
                                              float desired_ang_vel, float max_ang_vel, float dt)
{
    const float tc = fmaxf(input_tc, 0.01f);
    desired_ang_vel += sqrt_controller(error_angle, 1.0f / tc, accel_max, dt);
    if (is_positive(max_ang_vel)) {
        desired_ang_vel = constrain_float(desired_ang_vel, -max_ang_vel, max_ang_vel);
    }
    // The time constant already sets the gain on the angle error, so the lag is switched off here
    // rather than applied twice.
    return input_shaping_ang_vel(target_ang_vel, desired_ang_vel, accel_max, dt, 0.0f);
}

// Converts body-axis acceleration limits into limits for the Euler axes, taking for each the
// tightest body axis it loads. With limits of 20, 20 and 5 at 45 degrees of roll and no pitch, the
// pitch limit is min(28.3, 7.07) = 7.07.
Vector3f SK_AttitudeControl::euler_accel_limit(const Vector3f &euler_rad, const Vector3f &euler_accel)
{
    // A limit of 0 means none, and dividing it would yield a limit of 0 on other axes, so the
    // values go back unchanged.
    if (!is_positive(euler_accel.x) || !is_positive(euler_accel.y) || !is_positive(euler_accel.z)) {
        return euler_accel;
    }
    // The floor of 0.1 keeps the divisions finite when a sine or cosine reaches zero, for example
    // at level attitude.
    const float sin_phi = constrain_float(fabsf(sinf(euler_rad.x)), 0.1f, 1.0f);
    const float cos_phi = constrain_float(fabsf(cosf(euler_rad.x)), 0.1f, 1.0f);
    const float sin_theta = constrain_float(fabsf(sinf(euler_rad.y)), 0.1f, 1.0f);
    const float cos_theta = constrain_float(fabsf(cosf(euler_rad.y)), 0.1f, 1.0f);
    return Vector3f(euler_accel.x, fminf(euler_accel.y / cos_phi, euler_accel.z / sin_phi),
                    fminf(fminf(euler_accel.x / sin_theta, euler_accel.y / (sin_phi * cos_theta)),
                          euler_accel.z / (cos_phi * cos_theta)));
}

// Limits the rates in place; despite its name, euler_rad holds rates here. A limit of 0 leaves
// that axis free.
void SK_AttitudeControl::ang_vel_limit(Vector3f &euler_rad, float ang_vel_roll_max, float ang_vel_pitch_max,
                                       float ang_vel_yaw_max)
{
    if (is_zero(ang_vel_roll_max) || is_zero(ang_vel_pitch_max)) {
        if (!is_zero(ang_vel_roll_max)) {
            euler_rad.x = constrain_float(euler_rad.x, -ang_vel_roll_max, ang_vel_roll_max);
        }
        if (!is_zero(ang_vel_pitch_max)) {
            euler_rad.y = constrain_float(euler_rad.y, -ang_vel_pitch_max, ang_vel_pitch_max);
        }
    } else {
        // With both limits set, roll and pitch are held inside an ellipse and shrink together,
        // which keeps their direction. For limits of 2 and 2, a demand of (3, 4) has length 2.5
        // and becomes (1.2, 1.6).
        const float length = Vector2f(euler_rad.x / ang_vel_roll_max, euler_rad.y / ang_vel_pitch_max).length();
        if (length > 1.0f) {
            euler_rad.x /= length;
            euler_rad.y /= length;
        }
    }
    if (!is_zero(ang_vel_yaw_max)) {
        euler_rad.z = constrain_float(euler_rad.z, -ang_vel_yaw_max, ang_vel_yaw_max);
    }
}

// Euler rates turn about axes that are not at right angles to each other, so they mix in the body
// frame: at 90 degrees of roll and no pitch, a yaw rate of 1 appears entirely as body pitch rate.
Vector3f SK_AttitudeControl::euler_rate_to_ang_vel(const Vector3f &euler_rad, const Vector3f &euler_rate_rads)
{
    const float sin_theta = sinf(euler_rad.y);
    const float cos_theta = cosf(euler_rad.y);
    const float sin_phi = sinf(euler_rad.x);
    const float cos_phi = cosf(euler_rad.x);
    return Vector3f(euler_rate_rads.x - sin_theta * euler_rate_rads.z,
                    cos_phi * euler_rate_rads.y + sin_phi * cos_theta * euler_rate_rads.z,
                    -sin_phi * euler_rate_rads.y + cos_theta * cos_phi * euler_rate_rads.z);
}

// The inverse of euler_rate_to_ang_vel. With the nose straight up or down, roll and yaw share an
// axis and no unique answer exists: it returns false and leaves euler_rate_rads as it was.
bool SK_AttitudeControl::ang_vel_to_euler_rate(const Vector3f &euler_rad, const Vector3f &ang_vel_rads,
                                               Vector3f &euler_rate_rads)
{
    const float sin_theta = sinf(euler_rad.y);
    const float cos_theta = cosf(euler_rad.y);
    if (is_zero(cos_theta)) {
        return false;
    }
    const float sin_phi = sinf(euler_rad.x);
    const float cos_phi = cosf(euler_rad.x);
    const float tan_theta = sin_theta / cos_theta;
    euler_rate_rads.x = ang_vel_rads.x + sin_phi * tan_theta * ang_vel_rads.y + cos_phi * tan_theta * ang_vel_rads.z;
    euler_rate_rads.y = cos_phi * ang_vel_rads.y - sin_phi * ang_vel_rads.z;
    euler_rate_rads.z = (sin_phi / cos_theta) * ang_vel_rads.y + (cos_phi / cos_theta) * ang_vel_rads.z;
    return true;
}

// Builds the attitude whose thrust points along thrust_vector (NED) with the given heading in
// radians. A zero vector means straight up.
Quaternion SK_AttitudeControl::attitude_from_thrust_vector(Vector3f thrust_vector, float heading_angle)
{
    if (is_zero(thrust_vector.length_squared())) {
        thrust_vector = THRUST_UP;
    } else {
        thrust_vector.normalize();
    }
    Vector3f axis;
    float angle;
    rotation_between(THRUST_UP, thrust_vector, axis, angle);
    Quaternion tilt;
    tilt.from_axis_angle(axis, angle);
    Quaternion heading;
    heading.from_axis_angle(Vector3f(0.0f, 0.0f, 1.0f), heading_angle);
    // Heading on the right turns about the thrust axis before the tilt, so the thrust direction
    // does not depend on the heading; the reverse order would swing the tilt round with it.
    return tilt * heading;
}

// --- Resets ---------------------------------------------------------------------------------

void SK_AttitudeControl::relax_attitude_controllers()
{
    // Target and rates are taken from the present motion, so the next run starts with no attitude
    // error and no demand to stop a rotation under way.
    _attitude_target = attitude_body();
    update_euler_angle_target();
    _attitude_ang_error = Quaternion();
    _ang_vel_target = _ahrs.get_gyro();
    _ang_vel_body = _ang_vel_target;
    // Needs the Euler angles refreshed above. If the conversion fails near vertical pitch, the
    // previous Euler rates remain.
    ang_vel_to_euler_rate(_euler_angle_target, _ang_vel_target, _euler_rate_target);
    _thrust_error_angle = 0.0f;
    get_rate_roll_pid().reset_filter();
    get_rate_pitch_pid().reset_filter();
    get_rate_yaw_pid().reset_filter();
    reset_rate_controller_I_terms();
}

// Moves the target onto the present attitude without touching the rate PIDs. Without reset_rate
// the target rates carry on.
void SK_AttitudeControl::reset_target_and_rate(bool reset_rate)
{
    _attitude_target = attitude_body();
    update_euler_angle_target();
    if (reset_rate) {
        _ang_vel_target.zero();
        _euler_rate_target.zero();
    }
}

void SK_AttitudeControl::reset_yaw_target_and_rate(bool reset_rate)
{
    Quaternion shift;
    shift.from_axis_angle(Vector3f(0.0f, 0.0f, _ahrs.get_yaw() - _euler_angle_target.z));
    // Multiplied on the left, the shift turns about the NED down axis and so keeps the target's
    // roll and pitch. A yaw of 30 degrees with a target of 10 shifts it by 20.
    _attitude_target = shift * _attitude_target;
    update_euler_angle_target();
    if (reset_rate) {
        _euler_rate_target.z = 0.0f;
        // Roll and pitch Euler rates are kept; the body rates are rebuilt from them at the new
        // angles.
        _ang_vel_target = euler_rate_to_ang_vel(_euler_angle_target, _euler_rate_target);
    }
}

void SK_AttitudeControl::reset_rate_controller_I_terms()
{
    get_rate_roll_pid().reset_I();
    get_rate_pitch_pid().reset_I();
    get_rate_yaw_pid().reset_I();
}

// Eases the integrators towards zero over a time constant of 0.16 s, avoiding the output step that
// reset_I would cause.
void SK_AttitudeControl::reset_rate_controller_I_terms_smoothly()
{
    constexpr float RELAX_TC = 0.16f;
    get_rate_roll_pid().relax_integrator(0.0f, _dt, RELAX_TC);
    get_rate_pitch_pid().relax_integrator(0.0f, _dt, RELAX_TC);
    get_rate_yaw_pid().relax_integrator(0.0f, _dt, RELAX_TC);
}

// For a jump in the attitude estimate: reapplying the error stored by the last run to the new
// attitude leaves the error, and so the demand, unchanged.
void SK_AttitudeControl::inertial_frame_reset()
{
    _attitude_target = attitude_body() * _attitude_ang_error;
    update_euler_angle_target();
}

// --- Queries ----------------------------------------------------------------------------------

float SK_AttitudeControl::get_slew_yaw_max_degs() const
{
    // Stored in cd/s, returned in deg/s: 6000 gives 60. A positive yaw rate limit below that wins,
    // so a limit of 45 returns 45.
    const float slew = _slew_yaw * 0.01f;
    if (is_positive(_ang_vel_yaw_max) && _ang_vel_yaw_max < slew) {
        return _ang_vel_yaw_max;
    }
    return slew;
}

float SK_AttitudeControl::get_althold_lean_angle_max_cd() const
{
    // Converted from radians and floored before scaling: 0.1 rad is 5.7 degrees and returns 1000.
    return fmaxf(degrees(_althold_lean_angle_max), ALTHOLD_LEAN_ANGLE_MIN_DEG) * 100.0f;
}

// Scales multiply, so two calls with 0.5 before the same run give 0.25.
void SK_AttitudeControl::set_angle_P_scale_mult(const Vector3f &scale)
{
    _angle_P_scale = elementwise(_angle_P_scale, scale);
}

void SK_AttitudeControl::set_PD_scale_mult(const Vector3f &scale)
{
    _pd_scale = elementwise(_pd_scale, scale);
}

void SK_AttitudeControl::accel_limiting(bool enable_limits)
{
    NV_Float *const limits[] = {&_accel_roll_max, &_accel_pitch_max, &_accel_yaw_max};
    for (NV_Float *limit : limits) {
        if (!enable_limits) {
            limit->set(0.0f);
        } else if (is_zero(limit->get())) {
            limit->load();
        }
    }
}

namespace NV {
SK_AttitudeControl *attitude_control()
{
    return SK_AttitudeControl::get_singleton();
}
}  // namespace NV
