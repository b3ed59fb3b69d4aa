// The position controller's vertical cascade: height to climb rate to acceleration to
// throttle, with the kinematic target shaped toward the requests and a vertical offset
// for terrain following.
#include <math.h>

#include "control/position/pos_control.h"
#include "control/shaping/control_shaping.h"
#include "core/internal_error/internal_error.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

namespace {

// A target already beyond a speed limit is brought back this much harder.
constexpr float OVERSPEED_GAIN = 2.0f;
// The stopping point lies at most this far below and above, cm.
constexpr float STOPPING_DIST_DOWN_MAX = 200.0f;
constexpr float STOPPING_DIST_UP_MAX = 300.0f;
// The throttle filter the attitude controller gives the motors, Hz.
constexpr float THROTTLE_CUTOFF_HZ = 2.0f;
// Gains of the vibration-resistant throttle: feed-forward of the acceleration target and
// the integrator's rate on the climb-rate error.
constexpr float VIBE_COMP_P_GAIN = 0.25f;
constexpr float VIBE_COMP_I_GAIN = 0.125f;

}  // namespace

// Vertical acceleration, up positive and without gravity: at rest the down axis reads
// -GRAVITY_MSS, which gives 0. The factor 100 turns m/s^2 into cm/s^2.
float SK_PosControl::get_z_accel_cmss() const
{
    return -(_ahrs.ahrs().get_accel_ef().z + GRAVITY_MSS) * 100.0f;
}

// Starts from the present height, climb rate and acceleration. The offsets are cleared because the
// new target contains none; remove_offsets_z() would otherwise subtract an old one from it.
void SK_PosControl::init_z_controller()
{
    _pos_target_z = get_current_height_cm();
    _vel_desired_z = _inav.get_velocity_z_up_cms();
    _vel_target_z = _vel_desired_z;
    _pid_vel_z.reset_filter();
    _pid_vel_z.set_integrator(0.0f);

    // Read once, so that the target and the integrator's P term below use the same sample; that
    // term is zero unless the limits clipped the target. Throttle 0.6 over a hover of 0.5 at zero
    // acceleration starts the integrator at 100.
    const float accel_measured = get_z_accel_cmss();
    _accel_desired_z = constrain_float(accel_measured, -_accel_max_z_cmss, _accel_max_z_cmss);
    _accel_target_z = _accel_desired_z;
    _pid_accel_z.reset_filter();

    _pos_offset_target_z = 0.0f;
    _pos_offset_z = 0.0f;
    _vel_offset_z = 0.0f;
    _accel_offset_z = 0.0f;

    // The integrator takes what the present throttle holds beyond the hover throttle and
    // what the first step's P and feed-forward will add, so the throttle does not jump.
    _pid_accel_z.set_integrator((_attitude_control.get_throttle_in() - _motors.get_throttle_hover()) * 1000.0f -
                                _pid_accel_z.kP() * (_accel_target_z - accel_measured) -
                                _pid_accel_z.ff() * _accel_target_z);

    init_ekf_z_reset();
    _last_update_z_ticks = ticks();
}

void SK_PosControl::init_z_controller_no_descent()
{
    init_z_controller();
    // Up is positive, so the floor at zero removes a descent and lets a climb pass unchanged.
    _vel_desired_z = fmaxf(0.0f, _vel_desired_z);
    _vel_target_z = fmaxf(0.0f, _vel_target_z);
    _accel_desired_z = fmaxf(0.0f, _accel_desired_z);
    _accel_target_z = fmaxf(0.0f, _accel_target_z);
}

void SK_PosControl::init_z_controller_stopping_point()
{
    init_z_controller();
    get_stopping_point_z_cm(_pos_target_z);
    _vel_desired_z = 0.0f;
    _accel_desired_z = 0.0f;
}

// init_z_controller() sets the integrator to hold the present throttle; it is then relaxed toward
// throttle_setting with the time constant RELAX_TC.
void SK_PosControl::relax_z_controller(float throttle_setting)
{
    init_z_controller();
    _pid_accel_z.relax_integrator((throttle_setting - _motors.get_throttle_hover()) * 1000.0f, _dt, RELAX_TC);
}

// Raises the acceleration and jerk limits while the desired velocity is beyond a speed limit. With
// _vel_max_down_cms at -150 and a desired -225 the gain is 2 * 1.5 = 3. Two negative values give a
// positive ratio, and a zero limit is skipped to avoid the division.
float SK_PosControl::calculate_overspeed_gain() const
{
    if (_vel_desired_z < _vel_max_down_cms && !is_zero(_vel_max_down_cms)) {
        return OVERSPEED_GAIN * _vel_desired_z / _vel_max_down_cms;
    }
    if (_vel_desired_z > _vel_max_up_cms && !is_zero(_vel_max_up_cms)) {
        return OVERSPEED_GAIN * _vel_desired_z / _vel_max_up_cms;
    }
    return 1.0f;
}

void SK_PosControl::advance_z()
{
    update_pos_vel_accel(_pos_target_z, _vel_desired_z, _accel_desired_z, _dt, _limit_vector_z, _p_pos_z.get_error(),
                         _pid_vel_z.get_error());
}

void SK_PosControl::input_accel_z(float accel)
{
    // Taken before advance_z() changes _vel_desired_z, from which the gain is computed.
    const float jerk_max = _jerk_max_z_cmsss * calculate_overspeed_gain();
    advance_z();
    shape_accel(accel, _accel_desired_z, jerk_max, _dt);
}

void SK_PosControl::input_vel_accel_z(float &vel, float accel, bool limit_output)
{
    const float overspeed_gain = calculate_overspeed_gain();
    const float accel_max = _accel_max_z_cmss * overspeed_gain;
    const float jerk_max = _jerk_max_z_cmsss * overspeed_gain;
    advance_z();
    // The gain can raise accel_max past ACCEL_DOWN_MAX_CMSS, so the downward side is capped; the
    // upward side is not.
    shape_vel_accel(vel, accel, _vel_desired_z, _accel_desired_z, -constrain_float(accel_max, 0.0f, ACCEL_DOWN_MAX_CMSS),
                    accel_max, jerk_max, _dt, limit_output);
    update_vel_accel(vel, accel, _dt, 0.0f, 0.0f);
}

// pos and vel belong to the caller: the last step moves them on with no limits passed, so a moving
// request can be handed in again next cycle.
void SK_PosControl::input_pos_vel_accel_z(float &pos, float &vel, float accel, bool limit_output)
{
    const float overspeed_gain = calculate_overspeed_gain();
    const float accel_max = _accel_max_z_cmss * overspeed_gain;
    const float jerk_max = _jerk_max_z_cmsss * overspeed_gain;
    advance_z();
    shape_pos_vel_accel(pos, vel, accel, _pos_target_z, _vel_desired_z, _accel_desired_z, _vel_max_down_cms,
                        _vel_max_up_cms, -constrain_float(accel_max, 0.0f, ACCEL_DOWN_MAX_CMSS), accel_max, jerk_max,
                        _dt, limit_output);
    update_pos_vel_accel(pos, vel, accel, _dt, 0.0f, 0.0f, 0.0f);
}

// pos is a copy and vel is local, so the advanced request is dropped and the caller gives the
// height afresh each time.
void SK_PosControl::set_alt_target_with_slew(float pos)
{
    float vel = 0.0f;
    input_pos_vel_accel_z(pos, vel, 0.0f, true);
}

void SK_PosControl::remove_offsets_z()
{
    _pos_target_z -= _pos_offset_z;
    _vel_desired_z -= _vel_offset_z;
    _accel_desired_z -= _accel_offset_z;
}

void SK_PosControl::add_offsets_z()
{
    _pos_target_z += _pos_offset_z;
    _vel_desired_z += _vel_offset_z;
    _accel_desired_z += _accel_offset_z;
}

void SK_PosControl::set_pos_target_z_from_climb_rate_cm(float vel)
{
    // The climb request and the offset are shaped apart. If the offset stayed in, its velocity
    // would be integrated twice, once by advance_z() and once by update_pos_offset_z().
    remove_offsets_z();
    input_vel_accel_z(vel, 0.0f, true);
    update_pos_offset_z(_pos_offset_target_z);
    add_offsets_z();
}

void SK_PosControl::land_at_climb_rate_cm(float vel, bool ignore_descent_limit)
{
    if (ignore_descent_limit) {
        // The descent goes on even where the throttle sits at its lower limit.
        _limit_vector_z = fmaxf(_limit_vector_z, 0.0f);
    }
    input_vel_accel_z(vel, 0.0f, true);
}

// Moves the offset toward its target with a velocity and acceleration of its own. Only a lower
// throttle limit (-1) is passed on; an upper one becomes 0.
void SK_PosControl::update_pos_offset_z(float pos_offset_target_z)
{
    update_pos_vel_accel(_pos_offset_z, _vel_offset_z, _accel_offset_z, _dt, fminf(_limit_vector_z, 0.0f),
                         _p_pos_z.get_error(), _pid_vel_z.get_error());
    shape_pos_vel_accel(pos_offset_target_z, 0.0f, 0.0f, _pos_offset_z, _vel_offset_z, _accel_offset_z,
                        _vel_max_down_cms, _vel_max_up_cms, -_accel_max_z_cmss, _accel_max_z_cmss, _jerk_max_z_cmsss,
                        _dt, false);
}

// A factor that falls as the height departs from the target with the given offset in place. With a
// buffer of 200 cm, errors up to 100 give 1, 150 gives 0.5, and from 200 on it stays at 0.01.
float SK_PosControl::pos_offset_z_scaler(float pos_offset_z, float pos_offset_z_buffer) const
{
    if (is_zero(pos_offset_z_buffer)) {
        return 1.0f;
    }
    const float error = get_current_height_cm() - (_pos_target_z - _pos_offset_z + pos_offset_z);
    const float half = 0.5f * pos_offset_z_buffer;
    return constrain_float(1.0f - (fabsf(error) - half) / half, 0.01f, 1.0f);
}

bool SK_PosControl::is_active_z() const
{
    return ticks() - _last_update_z_ticks <= 1;
}

// Expects the targets to be set beforehand and a call each tick. After a longer gap it restarts
// from the present state and reports an error instead of acting on old targets.
void SK_PosControl::update_z_controller()
{
    handle_ekf_z_reset();
    if (!is_active_z()) {
        init_z_controller();
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    _last_update_z_ticks = ticks();
    const float scale = _ahrs.ahrs().getControlScaleZ();
    const NV_Motors::Limits &limit = _motors.get_limits();

    // Height: the target may be pulled toward the vehicle by the error limit.
    _vel_target_z = _p_pos_z.update_all(_pos_target_z, get_current_height_cm()) * scale + _vel_desired_z;

    // Climb rate.
    _accel_target_z = _pid_vel_z.update_all(_vel_target_z, _inav.get_velocity_z_up_cms(), _dt, limit.throttle_lower,
                                            limit.throttle_upper) *
                          scale +
                      _accel_desired_z;

    // Acceleration: the integrator can always overpower the hover throttle.
    const float hover = _motors.get_throttle_hover();
    // The integrator counts thousandths of throttle: a hover of 0.35 raises an IMAX of 300 to 350.
    // It is not lowered again here.
    if (hover * 1000.0f > _pid_accel_z.kIMAX()) {
        _pid_accel_z.kIMAX().set(fabsf(hover * 1000.0f));
    }
    float throttle;
    if (_vibe_comp_enabled) {
        throttle = get_throttle_with_vibration_override();
    } else {
        throttle = (_pid_accel_z.update_all(_accel_target_z, get_z_accel_cmss(), _dt,
                                            limit.throttle_lower || limit.throttle_upper, 1.0f) +
                    _pid_accel_z.get_ff()) *
                   0.001f;
    }
    _attitude_control.set_throttle_out(throttle + hover, true, THROTTLE_CUTOFF_HZ);

    // The climb-rate loop's health, from its error against the descent limit (never 0).
    _vel_z_control_ratio += _dt * 0.1f * (0.5f - _pid_vel_z.get_error() / _vel_max_down_cms);
    // Zero error adds 0.05 per second. Climbing 150 cm/s faster than asked, against a descent
    // limit of -150, takes 0.05 per second away, and half that error balances.
    _vel_z_control_ratio = constrain_float(_vel_z_control_ratio, 0.0f, 2.0f);

    // Kept for the next target advance; the upper limit wins if both are set.
    if (limit.throttle_upper) {
        _limit_vector_z = 1.0f;
    } else if (limit.throttle_lower) {
        _limit_vector_z = -1.0f;
    } else {
        _limit_vector_z = 0.0f;
    }
}

// Replaces the acceleration loop without reading the measured acceleration: the acceleration
// target gives the feed-forward and the climb-rate error drives the integrator. The result is
// relative to the hover throttle, which the caller adds.
float SK_PosControl::get_throttle_with_vibration_override()
{
    const float throttle_per_cmss = _motors.get_throttle_hover() / 980.66504f;
    const NV_Motors::Limits &limit = _motors.get_limits();
    const float integrator = _pid_accel_z.get_i();
    const float climb_error = _pid_vel_z.get_error();
    // The integrator moves unless the throttle is saturated in the way it would move.
    if (!(limit.throttle_lower || limit.throttle_upper) || (is_positive(integrator) && is_negative(climb_error)) ||
        (is_negative(integrator) && is_positive(climb_error))) {
        // With a limit set, this is reached only when integrator and error have opposite signs, so
        // the integrator is driven back toward zero: +50 with an error of -20 passes, +50 with +20
        // does not. The 1000 converts to thousandths of throttle.
        _pid_accel_z.set_integrator(integrator + _dt * throttle_per_cmss * 1000.0f * climb_error * _pid_vel_z.kP() *
                                                     VIBE_COMP_I_GAIN);
    }
    return VIBE_COMP_P_GAIN * throttle_per_cmss * _accel_target_z + _pid_accel_z.get_i() * 0.001f;
}

void SK_PosControl::get_stopping_point_z_cm(float &stopping_point) const
{
    const float height = get_current_height_cm();
    if (!is_positive(_p_pos_z.kP()) || !is_positive(_accel_max_z_cmss)) {
        stopping_point = height;
        return;
    }
    stopping_point = height + constrain_float(stopping_distance(_inav.get_velocity_z_up_cms(), _p_pos_z.kP(),
                                                                _accel_max_z_cmss),
                                              -STOPPING_DIST_DOWN_MAX, STOPPING_DIST_UP_MAX);
}

void SK_PosControl::init_ekf_z_reset()
{
    float shift;
    _ekf_z_reset_ms = _ahrs.ahrs().getLastPosDownReset(shift);
}

void SK_PosControl::handle_ekf_z_reset()
{
    float shift;
    const uint32_t reset_ms = _ahrs.ahrs().getLastPosDownReset(shift);
    // A reset time of 0 is ignored. Otherwise both targets become the new estimate plus the last
    // errors, so the jump in height causes no step in throttle.
    if (reset_ms != 0 && reset_ms != _ekf_z_reset_ms) {
        _pos_target_z = get_current_height_cm() + _p_pos_z.get_error();
        _vel_target_z = _inav.get_velocity_z_up_cms() + _pid_vel_z.get_error();
        _ekf_z_reset_ms = reset_ms;
    }
}
