// The position controller's horizontal cascade: position to velocity to acceleration to
// lean angles, with the kinematic target shaped toward the requests.
#include <math.h>

#include "control/position/pos_control.h"
#include "control/shaping/control_shaping.h"
#include "core/internal_error/internal_error.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

namespace {

// The heading follows the desired velocity once it exceeds this share of the speed limit.
constexpr float HEADING_FROM_VELOCITY_SHARE = 0.05f;
// Centidegrees in one radian: 180 / pi * 100.
constexpr float RAD_TO_CD = 5729.5776f;

}  // namespace

// Starts the cascade from the vehicle's present state, so the position and velocity errors begin
// at zero. Methods that want a different start call this first and then overwrite parts of it.
void SK_PosControl::init_xy_controller()
{
    const Vector3f att_target_cd = _attitude_control.get_att_target_euler_cd();
    _roll_target = att_target_cd.x;
    _pitch_target = att_target_cd.y;
    _yaw_target = att_target_cd.z;
    _yaw_rate_target = 0.0f;
    _angle_max_override_cd = 0.0f;

    _pos_target_xy = _inav.get_position_xy_cm();
    _vel_desired_xy = _inav.get_velocity_xy_cms();
    _vel_target_xy = _vel_desired_xy;
    // The measured acceleration is too noisy to start from.
    _accel_desired_xy.zero();

    // A running cascade keeps its acceleration; a new one starts from the present lean.
    if (!is_active_xy()) {
        lean_angles_to_accel_xy(_accel_target_xy.x, _accel_target_xy.y);
    }
    _accel_target_xy.limit_length(accel_max_xy_from_lean());

    // The integrator holds what the lean gives beyond the velocity feed-forward.
    _pid_vel_xy.reset_filter();
    _pid_vel_xy.set_integrator(_accel_target_xy - _vel_target_xy * _pid_vel_xy.ff());

    // Records the reset already contained in the position just read, so that handle_ekf_xy_reset()
    // does not apply it again.
    init_ekf_xy_reset();
    _last_update_xy_ticks = ticks();
}

// The desired velocity is zero and the position target lies ahead along the present track, so the
// position loop does the braking.
void SK_PosControl::init_xy_controller_stopping_point()
{
    init_xy_controller();
    get_stopping_point_xy_cm(_pos_target_xy);
    _vel_desired_xy.zero();
    _accel_desired_xy.zero();
}

// The decay comes before init_xy_controller(), which keeps a running cascade's acceleration and
// loads the integrator from it. With _dt at a tenth of RELAX_TC, each call keeps 1 - 0.1 / 1.1,
// about 91%.
void SK_PosControl::relax_velocity_controller_xy()
{
    // The acceleration, and so the lean, decays toward zero.
    if (is_positive(_dt)) {
        _accel_target_xy *= 1.0f - _dt / (_dt + RELAX_TC);
    }
    init_xy_controller();
}

void SK_PosControl::soften_for_landing_xy()
{
    // The position error decays toward zero.
    if (is_positive(_dt)) {
        _pos_target_xy += (_inav.get_position_xy_cm() - _pos_target_xy) * (_dt / (_dt + RELAX_TC));
    }
    // Holds the velocity integrator.
    set_externally_limited_xy();
}

void SK_PosControl::stop_pos_xy_stabilisation()
{
    _pos_target_xy = _inav.get_position_xy_cm();
}

void SK_PosControl::stop_vel_xy_stabilisation()
{
    _pos_target_xy = _inav.get_position_xy_cm();
    _vel_desired_xy = _inav.get_velocity_xy_cms();
    _vel_target_xy = _vel_desired_xy;
    _pid_vel_xy.reset_filter();
    _pid_vel_xy.reset_I();
}

// Moves the target on by one _dt with the acceleration shaped last time. The limit direction and
// the loop errors are those left by the latest update_xy_controller().
void SK_PosControl::advance_xy()
{
    update_pos_vel_accel_xy(_pos_target_xy, _vel_desired_xy, _accel_desired_xy, _dt, _limit_vector_xy,
                            _p_pos_xy.get_error(), _pid_vel_xy.get_error());
}

// The reset is handled before the target moves. Its time is recorded there, so the same check in
// update_xy_controller() then does nothing.
void SK_PosControl::input_accel_xy(const Vector3f &accel)
{
    handle_ekf_xy_reset();
    advance_xy();
    shape_accel_xy(Vector2f(accel.x, accel.y), _accel_desired_xy, _jerk_max_xy_cmsss, _dt);
}

// The target is advanced with the old acceleration before a new one is shaped. vel belongs to the
// caller and is itself moved on by accel, with no limits passed, ready for the next call.
void SK_PosControl::input_vel_accel_xy(Vector2f &vel, const Vector2f &accel, bool limit_output)
{
    advance_xy();
    shape_vel_accel_xy(vel, accel, _vel_desired_xy, _accel_desired_xy, _accel_max_xy_cmss, _jerk_max_xy_cmsss, _dt,
                       limit_output);
    update_vel_accel_xy(vel, accel, _dt, Vector2f(), Vector2f());
}

void SK_PosControl::input_pos_vel_accel_xy(Vector2f &pos, Vector2f &vel, const Vector2f &accel, bool limit_output)
{
    advance_xy();
    shape_pos_vel_accel_xy(pos, vel, accel, _pos_target_xy, _vel_desired_xy, _accel_desired_xy, _vel_max_xy_cms,
                           _accel_max_xy_cmss, _jerk_max_xy_cmsss, _dt, limit_output);
    update_pos_vel_accel_xy(pos, vel, accel, _dt, Vector2f(), Vector2f(), Vector2f());
}

void SK_PosControl::set_pos_vel_accel_xy(const Vector2f &pos, const Vector2f &vel, const Vector2f &accel)
{
    _pos_target_xy = pos;
    _vel_desired_xy = vel;
    _accel_desired_xy = accel;
}

bool SK_PosControl::is_active_xy() const
{
    // Active means updated in this tick or the one before: after a run at tick 100, tick 101 still
    // counts and tick 102 does not.
    return ticks() - _last_update_xy_ticks <= 1;
}

// Each loop turns its error into a correction and adds the desired value as feed-forward. A
// position reset is absorbed first, so that a jump of the estimate is not taken for a position
// error.
void SK_PosControl::update_xy_controller()
{
    handle_ekf_xy_reset();
    if (!is_active_xy()) {
        init_xy_controller();
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    _last_update_xy_ticks = ticks();

    float ground_speed_limit;
    float control_scale;
    _ahrs.ahrs().getControlLimits(ground_speed_limit, control_scale);

    // Position: the target may be pulled toward the vehicle by the error limit.
    const Vector2f vel_correction =
        _p_pos_xy.update_all(_pos_target_xy.x, _pos_target_xy.y, _inav.get_position_xy_cm());
    _vel_target_xy = vel_correction * control_scale + _vel_desired_xy;

    // Velocity.
    const Vector2f accel_correction =
        _pid_vel_xy.update_all(_vel_target_xy, _inav.get_velocity_xy_cms(), _dt, _limit_vector_xy);
    _accel_target_xy = accel_correction * control_scale + _accel_desired_xy;

    // Acceleration, within what the lean limits allow.
    const float accel_max = accel_max_xy_from_lean();
    // Keeps the demand from before the limit. If the limit cuts it, its direction stays here for
    // the next velocity PID step and target advance.
    _limit_vector_xy = _accel_target_xy;
    if (!limit_accel_xy(_vel_desired_xy, _accel_target_xy, accel_max)) {
        _limit_vector_xy.zero();
        _fwd_pitch_is_limited = false;
    } else {
        // Whether the limit cut a forward (nose-down) pitch.
        const float fwd_unlimited = _limit_vector_xy.x * _ahrs.cos_yaw() + _limit_vector_xy.y * _ahrs.sin_yaw();
        // Forward acceleration means negative pitch, so a cut shows as an unlimited pitch below
        // the limited one. With accel_max 500, a forward demand of 600 cut to 400 sets the flag.
        const float pitch_unlimited = accel_to_angle(-fminf(fwd_unlimited, accel_max) * 0.01f) * 100.0f;
        const float fwd_limited = _accel_target_xy.x * _ahrs.cos_yaw() + _accel_target_xy.y * _ahrs.sin_yaw();
        const float pitch_limited = accel_to_angle(-fwd_limited * 0.01f) * 100.0f;
        _fwd_pitch_is_limited = is_negative(pitch_unlimited) && pitch_unlimited < pitch_limited;
    }

    accel_to_lean_angles(_accel_target_xy.x, _accel_target_xy.y, _roll_target, _pitch_target);
    calculate_yaw_and_rate_yaw();
}

// Turns the acceleration into the heading frame, then inverts lean_angles_to_accel(). There the
// sideways acceleration is g * tan(roll) / cos(pitch), hence the factor cos_pitch_target before
// the roll is taken.
void SK_PosControl::accel_to_lean_angles(float accel_x_cmss, float accel_y_cmss, float &roll_target,
                                         float &pitch_target) const
{
    const float accel_forward = accel_x_cmss * _ahrs.cos_yaw() + accel_y_cmss * _ahrs.sin_yaw();
    const float accel_right = -accel_x_cmss * _ahrs.sin_yaw() + accel_y_cmss * _ahrs.cos_yaw();
    pitch_target = accel_to_angle(-accel_forward * 0.01f) * 100.0f;
    const float cos_pitch_target = cosf(radians(pitch_target * 0.01f));
    roll_target = accel_to_angle(accel_right * cos_pitch_target * 0.01f) * 100.0f;
}

// Angles are in radians. The vertical part of the thrust is taken to carry the weight, so roll 0,
// pitch -45 degrees and yaw 0 give one g north. The 0.1 floor keeps the division finite near 90
// degrees of tilt.
Vector3f SK_PosControl::lean_angles_to_accel(const Vector3f &att_target_euler)
{
    const float sin_roll = sinf(att_target_euler.x);
    const float cos_roll = cosf(att_target_euler.x);
    const float sin_pitch = sinf(att_target_euler.y);
    const float cos_pitch = cosf(att_target_euler.y);
    const float sin_yaw = sinf(att_target_euler.z);
    const float cos_yaw = cosf(att_target_euler.z);
    const float tilt = fmaxf(cos_roll * cos_pitch, 0.1f);
    return Vector3f(GRAVITY_CMSS * (-cos_yaw * sin_pitch * cos_roll - sin_yaw * sin_roll) / tilt,
                    GRAVITY_CMSS * (-sin_yaw * sin_pitch * cos_roll + cos_yaw * sin_roll) / tilt, GRAVITY_CMSS);
}

void SK_PosControl::lean_angles_to_accel_xy(float &accel_x_cmss, float &accel_y_cmss) const
{
    Vector3f euler = _attitude_control.get_att_target_euler_rad();
    // The target roll and pitch are applied along the vehicle's own heading, as in
    // accel_to_lean_angles(), and not along the yaw target.
    euler.z = _ahrs.get_yaw();
    const Vector3f accel = lean_angles_to_accel(euler);
    accel_x_cmss = accel.x;
    accel_y_cmss = accel.y;
}

Vector3f SK_PosControl::get_thrust_vector() const
{
    return Vector3f(_accel_target_xy.x, _accel_target_xy.y, -GRAVITY_CMSS);
}

void SK_PosControl::calculate_yaw_and_rate_yaw()
{
    // The turn rate of the desired path.
    float turn_rate = 0.0f;
    const float speed = _vel_desired_xy.length();
    if (is_positive(speed)) {
        const float accel_forward = (_accel_desired_xy * _vel_desired_xy) / speed;
        // Removing the part along the velocity leaves the centripetal acceleration. Velocity (500,
        // 0) with acceleration (100, 50) leaves (0, 50), so the rate is 50 / 500 = 0.1 rad/s,
        // about 573 cd/s. The cross product below gives its sign, here positive.
        const Vector2f accel_turn = _accel_desired_xy - _vel_desired_xy * (accel_forward / speed);
        turn_rate = accel_turn.length() / speed;
        if (accel_turn.y * _vel_desired_xy.x - accel_turn.x * _vel_desired_xy.y < 0.0f) {
            turn_rate = -turn_rate;
        }
    }
    // A very slow velocity gives no steady direction, so at or below 5% of the limit the attitude
    // target's yaw is held.
    if (speed > _vel_max_xy_cms * HEADING_FROM_VELOCITY_SHARE) {
        _yaw_target = degrees(_vel_desired_xy.angle()) * 100.0f;
        _yaw_rate_target = turn_rate * RAD_TO_CD;
    } else {
        _yaw_target = _attitude_control.get_att_target_euler_cd().z;
        _yaw_rate_target = 0.0f;
    }
}

void SK_PosControl::get_stopping_point_xy_cm(Vector2f &stopping_point) const
{
    stopping_point = _inav.get_position_xy_cm();
    const Vector2f vel = _inav.get_velocity_xy_cms();
    const float speed = vel.length();
    if (!is_positive(speed)) {
        return;
    }
    // The speed is capped for the distance only; the direction still comes from the measured
    // velocity.
    const float distance =
        stopping_distance(constrain_float(speed, 0.0f, _vel_max_xy_cms), _p_pos_xy.kP(), _accel_max_xy_cmss);
    if (!is_positive(distance)) {
        return;
    }
    stopping_point += vel * (distance / speed);
}

float SK_PosControl::crosstrack_error() const
{
    const Vector2f error = _inav.get_position_xy_cm() - _pos_target_xy;
    if (is_zero(_vel_desired_xy.length_squared())) {
        return error.length();
    }
    // With an error of (30, 40) and a velocity along x, 30 lies along the path and sqrt(2500 -
    // 900) = 40 across it.
    const float along = error * _vel_desired_xy.normalized();
    return safe_sqrt(error.length_squared() - along * along);
}

float SK_PosControl::get_bearing_to_target_cd() const
{
    return get_bearing_cd(_inav.get_position_xy_cm(), _pos_target_xy);
}

void SK_PosControl::init_ekf_xy_reset()
{
    Vector2f shift;
    _ekf_xy_reset_ms = _ahrs.ahrs().getLastPosNorthEastReset(shift);
}

void SK_PosControl::handle_ekf_xy_reset()
{
    Vector2f shift;
    const uint32_t reset_ms = _ahrs.ahrs().getLastPosNorthEastReset(shift);
    // The targets are rebuilt as the new estimate plus the last errors: an error of 20 cm stays 20
    // cm, so the lean does not kick.
    if (reset_ms != _ekf_xy_reset_ms) {
        _pos_target_xy = _inav.get_position_xy_cm() + _p_pos_xy.get_error();
        _vel_target_xy = _inav.get_velocity_xy_cms() + _pid_vel_xy.get_error();
        _ekf_xy_reset_ms = reset_ms;
    }
}
