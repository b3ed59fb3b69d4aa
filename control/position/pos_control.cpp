/*
 * Keeps the limits and kinematic targets of the position controller and reports on them. The limit
 * setters store speeds and accelerations and derive the jerk limits from them, the parameters and
 * the inner loops. input_pos_xyz then advances the stored targets by one step and shapes them
 * toward a destination within those limits. The logging methods read the same targets beside the
 * estimator's state. The time step and limits have to be set before the input call that uses them.
 */
#include "control/position/pos_control.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "control/shaping/control_shaping.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

// Names start with an underscore because the owner's prefix goes in front: under PSC, the P gain
// of the climb-rate loop reads PSC_VELZ_P.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_PosControl::var_info[] = {
    PARAM_NESTED_GROUP("_POSZ_", 2, SK_PosControl, _p_pos_z, SK_P_1D),
    PARAM_NESTED_GROUP("_VELZ_", 3, SK_PosControl, _pid_vel_z, SK_PID_Basic),
    // Output in thousandths of throttle.
    PARAM_NESTED_GROUP("_ACCZ_", 4, SK_PosControl, _pid_accel_z, SK_PID),
    PARAM_NESTED_GROUP("_POSXY_", 5, SK_PosControl, _p_pos_xy, SK_P_2D),
    PARAM_NESTED_GROUP("_VELXY_", 6, SK_PosControl, _pid_vel_xy, SK_PID_2D),
    // Lean-angle limit, degrees; 0: the vehicle's ANGLE_MAX.
    PARAM_ROW("_ANGLE_MAX", 7, SK_PosControl, _lean_angle_max, 0),
    // Jerk limits of the shaped targets, m/s^3.
    PARAM_ROW("_JERK_XY", 10, SK_PosControl, _shaping_jerk_xy, 5),
    PARAM_ROW("_JERK_Z", 11, SK_PosControl, _shaping_jerk_z, 5),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_PosControl::SK_PosControl(NV_AHRS_View &ahrs, const NV_InertialNav &inav, const NV_MotorsMultiraviri &motors,
                             SK_AttitudeControl &attitude_control)
    : _ahrs(ahrs),
      _inav(inav),
      _motors(motors),
      _attitude_control(attitude_control),
      _p_pos_z(1.0f),
      _pid_vel_z(5.0f, 0.0f, 0.0f, 0.0f, 1000.0f, 5.0f, 5.0f),
      _pid_accel_z(0.5f, 1.0f, 0.0f, 0.0f, 800.0f, 0.0f, 20.0f, 0.0f, 0.0f, 1.0f, 0.0f),
      _p_pos_xy(1.0f),
      _pid_vel_xy(2.0f, 1.0f, 0.5f, 0.0f, 1000.0f, 5.0f, 5.0f)
{
    // The nested controllers are already constructed here, with the defaults passed to them above.
    NV_Param::setup_object_defaults(this, var_info);
}

// --- Limits ---------------------------------------------------------------------------------

void SK_PosControl::set_max_speed_accel_xy(float speed_cms, float accel_cmss)
{
    // The jerk limit below is derived only in this call, so a changed jerk parameter or attitude
    // limit takes effect when the limits are next set.
    _vel_max_xy_cms = speed_cms;
    _accel_max_xy_cmss = accel_cmss;
    // The attitude controller's rate and angular acceleration limits bound how fast the
    // lean, and so the acceleration, can change.
    _jerk_max_xy_cmsss = _shaping_jerk_xy * 100.0f;
    if (_attitude_control.get_bf_feedforward()) {
        // For small leans the acceleration is about gravity times the angle, so a lean rate in
        // rad/s times gravity is a jerk. A limit of 1 rad/s gives 980.665 cm/s^3, which leaves a
        // shaping limit of 500 in force. A limit that is not positive is skipped.
        const float jerk_max = fminf(_attitude_control.get_ang_vel_roll_max_rads(),
                                     _attitude_control.get_ang_vel_pitch_max_rads()) *
                               GRAVITY_CMSS;
        if (is_positive(jerk_max)) {
            _jerk_max_xy_cmsss = fminf(_jerk_max_xy_cmsss, jerk_max);
        }
        // Angular acceleration times gravity bounds the change of jerk in the same way. Ramping
        // the jerk up and down at snap S to change the acceleration by A peaks at sqrt(A * S) and
        // averages half of that. With A = 100 and 10 rad/s^2, S is 9806.65 and the limit becomes
        // about 495.
        const float snap_max = fminf(_attitude_control.get_accel_roll_max_radss(),
                                     _attitude_control.get_accel_pitch_max_radss()) *
                               GRAVITY_CMSS;
        if (is_positive(snap_max)) {
            _jerk_max_xy_cmsss = fminf(_jerk_max_xy_cmsss, 0.5f * safe_sqrt(_accel_max_xy_cmss * snap_max));
        }
    }
}

void SK_PosControl::set_correction_speed_accel_xy(float speed_cms, float accel_cmss)
{
    // Bounds only the correction made by the position P controller; the limits that shape the
    // target stay as they are.
    _p_pos_xy.set_limits(speed_cms, accel_cmss, 0.0f);
}

void SK_PosControl::set_max_speed_accel_z(float speed_down, float speed_up, float accel_cmss)
{
    // Either sign is accepted for the descent speed: 150 and -150 both store -150.
    speed_down = -fabsf(speed_down);
    if (is_negative(speed_down)) {
        _vel_max_down_cms = speed_down;
    }
    if (is_positive(speed_up)) {
        _vel_max_up_cms = speed_up;
    }
    if (is_positive(accel_cmss)) {
        _accel_max_z_cmss = accel_cmss;
    }
    // The acceleration loop's filters bound how fast it can follow a change.
    _jerk_max_z_cmsss = _shaping_jerk_z * 100.0f;
    // The acceleration used for the jerk bound is capped at gravity, even if the stored limit is
    // higher.
    const float accel = fminf(_accel_max_z_cmss, GRAVITY_CMSS);
    const float filters_hz[] = {_pid_accel_z.filt_T_hz(), _pid_accel_z.filt_E_hz()};
    for (float hz : filters_hz) {
        // A filter at 0 Hz sets no bound. With an acceleration of 250, a 20 Hz filter allows about
        // 6283 cm/s^3 and leaves a limit of 500 alone, while a 1 Hz filter lowers it to about 314.
        if (is_positive(hz)) {
            _jerk_max_z_cmsss = fminf(_jerk_max_z_cmsss, 2.0f * NV_PI * hz * accel / 5.0f);
        }
    }
}

void SK_PosControl::set_correction_speed_accel_z(float speed_down, float speed_up, float accel_cmss)
{
    _p_pos_z.set_limits(-fabsf(speed_down), speed_up, accel_cmss, 0.0f);
}

float SK_PosControl::get_lean_angle_max_cd() const
{
    if (is_positive(_angle_max_override_cd)) {
        return _angle_max_override_cd;
    }
    // The parameter is in degrees and the result in centidegrees, so 30 returns 3000.
    if (is_positive(_lean_angle_max)) {
        return _lean_angle_max * 100.0f;
    }
    return _attitude_control.lean_angle_max_cd();
}

float SK_PosControl::accel_max_xy_from_lean() const
{
    // The tighter of the altitude-hold lean limit and the configured limit decides. The factors
    // turn centidegrees into degrees and m/s^2 into cm/s^2.
    const float angle_max = fminf(_attitude_control.get_althold_lean_angle_max_cd(), get_lean_angle_max_cd());
    return angle_to_accel(angle_max * 0.01f) * 100.0f;
}

// --- Shared -----------------------------------------------------------------------------------

uint32_t SK_PosControl::ticks() const
{
    const NV_Scheduler *scheduler = NV::scheduler();
    // Without a scheduler the tick count reads 0.
    return scheduler != nullptr ? scheduler->ticks32() : 0;
}

float SK_PosControl::get_current_height_cm() const
{
    return _inav.get_position_z_up_cm();
}

void SK_PosControl::standby_xyz_reset()
{
    // Together with the targets moved onto the vehicle below, this leaves no position error and no
    // stored throttle correction to act on later.
    _pid_accel_z.set_integrator(0.0f);
    _pos_target_xy = _inav.get_position_xy_cm();
    _pos_target_z = get_current_height_cm();
    _pid_vel_xy.reset_filter();
    init_ekf_xy_reset();
}

void SK_PosControl::set_pos_vel_accel(const Vector3f &pos, const Vector3f &vel, const Vector3f &accel)
{
    set_pos_vel_accel_xy(Vector2f(pos.x, pos.y), Vector2f(vel.x, vel.y), Vector2f(accel.x, accel.y));
    // The vertical targets are taken as given, without shaping or limiting, so the caller has to
    // supply a consistent trajectory.
    _pos_target_z = pos.z;
    _vel_desired_z = vel.z;
    _accel_desired_z = accel.z;
}

void SK_PosControl::input_pos_xyz(const Vector3f &pos, float pos_offset_z, float pos_offset_z_buffer)
{
    // The buffer's speed scale belongs to the target with its offset.
    const float offset_z_scaler = pos_offset_z_scaler(pos_offset_z, pos_offset_z_buffer);
    // From here to add_offsets_z the vertical target is without its offset, as is the destination
    // it is compared with. The two calls must stay paired.
    remove_offsets_z();

    // Beyond the vertical speed limits the gain allows a harder recovery: a gain of 4 raises an
    // acceleration limit of 250 to 1000 and a jerk limit of 500 to 2000.
    const float overspeed_gain = calculate_overspeed_gain();
    const float accel_max_z = _accel_max_z_cmss * overspeed_gain;
    const float jerk_max_z = _jerk_max_z_cmsss * overspeed_gain;
    // The targets move first, so the direction and shaping below start from where they stand in
    // this step.
    advance_xy();
    advance_z();

    // The speeds that travel straight to the destination within every limit.
    float vel_max_xy = 0.0f;
    float vel_max_z = 0.0f;
    Vector3f direction = pos - get_pos_target_cm();
    if (is_positive(direction.length_squared())) {
        // A target already at the destination has no direction, and normalising it would divide by
        // zero; both speeds then stay 0.
        direction.normalize();
        const float vel_max = kinematic_limit(direction, _vel_max_xy_cms, _vel_max_up_cms, _vel_max_down_cms);
        // For direction (0.6, 0, 0.8) with limits of 500 across and 250 up, the climb allows 312.5
        // along the line, giving 187.5 across and 250 up. A scaler of 0.5 halves only the
        // horizontal part, leaving the vertical axis its full speed to catch up with its offset.
        vel_max_xy = Vector2f(direction.x, direction.y).length() * vel_max * offset_z_scaler;
        vel_max_z = fabsf(vel_max * direction.z);
    }
    // The zero velocity and acceleration make the destination a point to come to rest at.
    shape_pos_vel_accel_xy(Vector2f(pos.x, pos.y), Vector2f(), Vector2f(), _pos_target_xy, _vel_desired_xy,
                           _accel_desired_xy, vel_max_xy, _accel_max_xy_cmss, _jerk_max_xy_cmsss, _dt, false);
    // Only the downward acceleration is capped: a raised limit of 1000 gives a range of -750 to
    // 1000.
    shape_pos_vel_accel(pos.z, 0.0f, 0.0f, _pos_target_z, _vel_desired_z, _accel_desired_z, -vel_max_z, vel_max_z,
                        -constrain_float(accel_max_z, 0.0f, ACCEL_DOWN_MAX_CMSS), accel_max_z, jerk_max_z, _dt,
                        false);

    // The offset moves separately from the shaped path and is then put back, so the stored target
    // includes it again for the height error.
    update_pos_offset_z(pos_offset_z);
    add_offsets_z();
}

// --- Log and checks ---------------------------------------------------------------------------

NV_AHRS_View::RateLog SK_PosControl::rate_log() const
{
    // Value-initialised, so a field not assigned below does not hold an indeterminate value.
    NV_AHRS_View::RateLog rates{};
    rates.rate_target_rads = _attitude_control.rate_bf_targets();
    rates.motor_rpy = Vector3f(_motors.get_roll(), _motors.get_pitch(), _motors.get_yaw());
    rates.accel_z_target_cmss = get_accel_target_cmss().z;
    rates.throttle_filtered = _motors.get_throttle();
    rates.throttle_slew = _motors.get_throttle_slew_rate();
    rates.angle_p_scale = _attitude_control.get_last_angle_P_scale();
    rates.pd_scale = _attitude_control.get_PD_scale_logging();
    return rates;
}

void SK_PosControl::write_log()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // An axis whose cascade is not running is left out, since its targets may be stale.
    if (is_active_xy()) {
        float accel_x;
        float accel_y;
        // The last column of the horizontal records comes from the attitude controller's target
        // lean, whereas the vertical record uses the estimator's acceleration.
        lean_angles_to_accel_xy(accel_x, accel_y);
        const Vector3f &pos = _inav.get_position_neu_cm();
        const Vector3f &vel = _inav.get_velocity_neu_cms();
        logger->Write_PSCN(_pos_target_xy.x, pos.x, _vel_desired_xy.x, _vel_target_xy.x, vel.x, _accel_desired_xy.x,
                           _accel_target_xy.x, accel_x);
        logger->Write_PSCE(_pos_target_xy.y, pos.y, _vel_desired_xy.y, _vel_target_xy.y, vel.y, _accel_desired_xy.y,
                           _accel_target_xy.y, accel_y);
    }
    if (is_active_z()) {
        // In the down frame.
        logger->Write_PSCD(-_pos_target_z, -get_current_height_cm(), -_vel_desired_z, -_vel_target_z,
                           -_inav.get_velocity_z_up_cms(), -_accel_desired_z, -_accel_target_z, -get_z_accel_cmss());
    }
}

bool SK_PosControl::pre_arm_checks(const char *param_prefix, char *failure_msg, uint8_t failure_msg_len)
{
    const struct {
        const char *name;
        float value;
    } gains[] = {
        {"POSXY_P", _p_pos_xy.kP()}, {"POSZ_P", _p_pos_z.kP()},   {"VELZ_P", _pid_vel_z.kP()},
        {"ACCZ_P", _pid_accel_z.kP()}, {"ACCZ_I", _pid_accel_z.kI()},
    };
    for (const auto &gain : gains) {
        // The first gain that is not positive ends the check, with a message such as "PSC_ACCZ_I
        // must be > 0"; the buffer is left untouched when all pass.
        if (!is_positive(gain.value)) {
            hal.util->snprintf(failure_msg, failure_msg_len, "%s_%s must be > 0", param_prefix, gain.name);
            return false;
        }
    }
    return true;
}
