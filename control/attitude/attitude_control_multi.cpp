/*
 * Turns a throttle request and a body-rate demand into motor commands. set_throttle_out raises the
 * throttle for tilt and gives the mixer an average-throttle ceiling that grows with the
 * throttle-rpy mix. rate_controller_run expects the demand in _ang_vel_body; it moves the mix
 * towards its desired value, runs the three PIDs, then clears the inputs that last one pass.
 * set_throttle_mix_max changes only the desired mix, so its effect on the ceiling builds up over
 * later passes.
 */
#include "control/attitude/attitude_control_multi.h"

#include <math.h>

#include "estimation/ahrs/ahrs_view.h"

namespace {

// The values are positional, so their order must follow the fields of SK_PID::Defaults. Roll and
// pitch both start from this set.
const SK_PID::Defaults RATE_RP_DEFAULTS{0.135f, 0.135f, 0.0036f, 0.0f, 0.5f, 20.0f, 0.0f, 20.0f, 0.0f, 1.0f, 0.0f};
const SK_PID::Defaults RATE_YAW_DEFAULTS{0.18f, 0.018f, 0.0f, 0.0f, 0.5f, 20.0f, 2.5f, 20.0f, 0.0f, 1.0f, 0.0f};

// The ranges of the throttle-mix settings, and the pair a crossed pair is reset to.
constexpr float MIX_LOW = 0.1f;
constexpr float MIX_MAN_HIGH = 4.0f;
constexpr float MIX_MIN_HIGH = 0.5f;
constexpr float MIX_MAX_LOW = 0.5f;
constexpr float MIX_HIGH = 5.0f;
constexpr float MIX_MIN_DEFAULT = 0.1f;
constexpr float MIX_MAX_DEFAULT = 0.5f;
// Throttle change (per second) above which the gains are boosted.
constexpr float GAIN_BOOST_THROTTLE_SLEW = 1.0f;
// The altitude-hold lean limit keeps this share of the thrust for climbing.
constexpr float LEAN_LIMIT_THROTTLE_SHARE = 0.8f;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_AttitudeControl_Multi::var_info[] = {
    {"", 0, NV_Param::group(SK_AttitudeControl::var_info), NV_Param::FLAG_NESTED_OFFSET, 0, nv_var_type::GROUP},
    PARAM_NESTED_GROUP("RAT_RLL_", 1, SK_AttitudeControl_Multi, _pid_rate_roll, SK_PID),
    PARAM_NESTED_GROUP("RAT_PIT_", 2, SK_AttitudeControl_Multi, _pid_rate_pitch, SK_PID),
    PARAM_NESTED_GROUP("RAT_YAW_", 3, SK_AttitudeControl_Multi, _pid_rate_yaw, SK_PID),
    // Priority of attitude over throttle when landed, in flight, and in manual throttle.
    PARAM_ROW("THR_MIX_MIN", 4, SK_AttitudeControl_Multi, _thr_mix_min, 0.1f),
    PARAM_ROW("THR_MIX_MAX", 5, SK_AttitudeControl_Multi, _thr_mix_max, 0.5f),
    PARAM_ROW("THR_MIX_MAN", 6, SK_AttitudeControl_Multi, _thr_mix_man, 0.1f),
    // Gain boost while the throttle changes fast.
    PARAM_ROW("THR_G_BOOST", 7, SK_AttitudeControl_Multi, _throttle_gain_boost, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_AttitudeControl_Multi::SK_AttitudeControl_Multi(NV_AHRS_View &ahrs, const NV_MultiRaviri &aparm,
                                                   NV_MotorsMultiraviri &motors)
    : SK_AttitudeControl(ahrs, aparm, motors),
      _motors_multi(motors),
      _pid_rate_roll(RATE_RP_DEFAULTS),
      _pid_rate_pitch(RATE_RP_DEFAULTS),
      _pid_rate_yaw(RATE_YAW_DEFAULTS)
{
    NV_Param::setup_object_defaults(this, var_info);
}

void SK_AttitudeControl_Multi::rate_controller_run()
{
    // The gain boost comes before the PIDs so that the PD scale it sets applies to this pass.
    update_throttle_gain_boost();
    update_throttle_rpy_mix();

    _ang_vel_body += _sysid_ang_vel_body;
    const Vector3f gyro = _ahrs.get_gyro_latest();
    const NV_Motors::Limits &limit = _motors.get_limits();

    // _actuator_sysid is added after the PID and so bypasses it, while _sysid_ang_vel_body went in
    // with the demand. The feed-forward is fetched after update_all so that it belongs to this
    // step.
    _motors.set_roll(_pid_rate_roll.update_all(_ang_vel_body.x, gyro.x, _dt, limit.roll, _pd_scale.x) +
                     _actuator_sysid.x);
    _motors.set_roll_ff(_pid_rate_roll.get_ff());
    _motors.set_pitch(_pid_rate_pitch.update_all(_ang_vel_body.y, gyro.y, _dt, limit.pitch, _pd_scale.y) +
                      _actuator_sysid.y);
    _motors.set_pitch_ff(_pid_rate_pitch.get_ff());
    _motors.set_yaw(_pid_rate_yaw.update_all(_ang_vel_body.z, gyro.z, _dt, limit.yaw, _pd_scale.z) +
                    _actuator_sysid.z);
    _motors.set_yaw_ff(_pid_rate_yaw.get_ff() * _feedforward_scalar);

    _sysid_ang_vel_body.zero();
    _actuator_sysid.zero();
    // The scale just used is kept before the reset. Like the two offsets, a scale lasts one pass
    // and must be set again for the next.
    _pd_scale_used = _pd_scale;
    _pd_scale = Vector3f(1.0f, 1.0f, 1.0f);

    control_monitor_update();
}

void SK_AttitudeControl_Multi::update_throttle_gain_boost()
{
    if (_motors_multi.get_throttle_slew_rate() <= GAIN_BOOST_THROTTLE_SLEW) {
        return;
    }
    // A setting of 0.5 gives 1.5 on P and D and 2.25 on the angle gain; 0 leaves both at 1, and 1
    // or more reaches the caps of 2 and 4. Yaw is not boosted.
    const float boost = _throttle_gain_boost + 1.0f;
    const float pd_boost = constrain_float(boost, 1.0f, 2.0f);
    set_PD_scale_mult(Vector3f(pd_boost, pd_boost, 1.0f));
    const float angle_p_boost = constrain_float(boost * boost, 1.0f, 4.0f);
    set_angle_P_scale_mult(Vector3f(angle_p_boost, angle_p_boost, 1.0f));
}

void SK_AttitudeControl_Multi::update_throttle_rpy_mix()
{
    if (_throttle_rpy_mix < _throttle_rpy_mix_desired) {
        // Up quickly: 0.1 to 0.9 in 0.4 s.
        _throttle_rpy_mix += fminf(2.0f * _dt, _throttle_rpy_mix_desired - _throttle_rpy_mix);
    } else if (_throttle_rpy_mix > _throttle_rpy_mix_desired) {
        // Down slowly: 0.9 to 0.1 in 1.6 s, but no higher than the mix the motors use.
        _throttle_rpy_mix -= fminf(0.5f * _dt, _throttle_rpy_mix - _throttle_rpy_mix_desired);
        const float hover = _motors_multi.get_throttle_hover();
        const float throttle_in = constrain_float(_motors_multi.get_throttle(), 0.0f, 1.0f);
        // Taking the larger value keeps the divisor below positive: if throttle_out is under
        // hover, throttle_in is too. With 0.2 in, 0.35 out and hover 0.5, the mix used is 0.15 /
        // 0.3 = 0.5; with 0.6 out it is 0.6 / 0.5 = 1.2.
        const float throttle_out = fmaxf(_motors_multi.get_throttle_out(), throttle_in);
        const float mix_used =
            throttle_out < hover ? (throttle_out - throttle_in) / (hover - throttle_in) : throttle_out / hover;
        // The mix may drop to the used value in one step, but not below the desired one.
        _throttle_rpy_mix = fminf(_throttle_rpy_mix, fmaxf(mix_used, _throttle_rpy_mix_desired));
    }
    _throttle_rpy_mix = constrain_float(_throttle_rpy_mix, MIX_LOW, MIX_HIGH);
}

void SK_AttitudeControl_Multi::set_throttle_mix_max(float ratio)
{
    ratio = constrain_float(ratio, 0.0f, 1.0f);
    // With settings of 0.1 and 0.5, a ratio of 0.25 asks for a mix of 0.2.
    _throttle_rpy_mix_desired = (1.0f - ratio) * _thr_mix_min + ratio * _thr_mix_max;
}

void SK_AttitudeControl_Multi::set_throttle_out(float throttle_in, bool apply_angle_boost, float filter_cutoff)
{
    _throttle_in = throttle_in;
    // Takes the throttle before the tilt boost, so the boost does not tighten the lean limit.
    update_althold_lean_angle_max(throttle_in);
    _motors_multi.set_throttle_filter_cutoff(filter_cutoff);
    float throttle = throttle_in;
    if (apply_angle_boost) {
        throttle = get_throttle_boosted(throttle_in);
    } else {
        _angle_boost = 0.0f;
    }
    _motors_multi.set_throttle(throttle);
    // Near and beyond 90 degrees the boosted throttle can fall below the request, so the larger of
    // the two sets the ceiling.
    _motors_multi.set_throttle_avg_max(constrain_float(get_throttle_avg_max(fmaxf(throttle, _throttle_in)), 0.0f, 1.0f));
}

float SK_AttitudeControl_Multi::get_throttle_boosted(float throttle_in)
{
    if (_angle_boost_enabled.get() == 0) {
        _angle_boost = 0.0f;
        return throttle_in;
    }
    // 1 up to about 84 degrees of tilt, falling to 0 at 90 and beyond.
    const float inverted_factor = constrain_float(10.0f * _ahrs.cos_roll() * _ahrs.cos_pitch(), 0.0f, 1.0f);
    // At 60 degrees the cosine is 0.5, so a throttle of 0.3 becomes 0.6 and _angle_boost 0.3. The
    // floor of 0.1 caps the factor at 10.
    const float boost_factor = 1.0f / constrain_float(cosf(_thrust_angle), 0.1f, 1.0f);
    const float throttle_out = throttle_in * inverted_factor * boost_factor;
    _angle_boost = constrain_float(throttle_out - throttle_in, -1.0f, 1.0f);
    return throttle_out;
}

float SK_AttitudeControl_Multi::get_throttle_avg_max(float throttle_in) const
{
    throttle_in = constrain_float(throttle_in, 0.0f, 1.0f);
    // With throttle 0.2, hover 0.5 and mix 0.5 this is 0.1 + 0.25 = 0.35. Above a mix of 1 the
    // throttle's weight stays at 0 instead of going negative, and the result is never below
    // throttle_in.
    return fmaxf(throttle_in, throttle_in * fmaxf(0.0f, 1.0f - _throttle_rpy_mix) +
                                  _motors_multi.get_throttle_hover() * _throttle_rpy_mix);
}

void SK_AttitudeControl_Multi::update_althold_lean_angle_max(float throttle_in)
{
    const float thrust_max = _motors_multi.get_thrust_ceiling();
    if (is_zero(thrust_max)) {
        _althold_lean_angle_max = 0.0f;
        return;
    }
    // Throttle 0.4 with a ceiling of 1 gives acos(0.5), or 60 degrees. From 80% of the ceiling
    // upwards the target is level.
    const float target =
        acosf(constrain_float(throttle_in / (LEAN_LIMIT_THROTTLE_SHARE * thrust_max), 0.0f, 1.0f));
    const float span = _dt + _angle_limit_tc;
    // With neither a time step nor a time constant the limit takes the target at once.
    const float gain = is_positive(span) ? _dt / span : 1.0f;
    _althold_lean_angle_max += gain * (target - _althold_lean_angle_max);
}

void SK_AttitudeControl_Multi::parameter_sanity_check()
{
    // Writes a setting only when it lies outside its range, so values already in range cause no
    // save.
    const auto keep_within = [](NV_Float &setting, float low, float high) {
        if (setting < low || setting > high) {
            setting.set_and_save(constrain_float(setting, low, high));
        }
    };
    keep_within(_thr_mix_man, MIX_LOW, MIX_MAN_HIGH);
    keep_within(_thr_mix_min, MIX_LOW, MIX_MIN_HIGH);
    keep_within(_thr_mix_max, MIX_MAX_LOW, MIX_HIGH);
    if (_thr_mix_min > _thr_mix_max) {
        _thr_mix_min.set_and_save(MIX_MIN_DEFAULT);
        _thr_mix_max.set_and_save(MIX_MAX_DEFAULT);
    }
}
