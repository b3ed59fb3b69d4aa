/*
 * Runs one axis of a PID loop: update_all filters the target and error, integrates through
 * update_i, scales P and D by the slew limiter's modifier and caps their sum. _pid_info is both
 * the published record and the store of the previous P and D that the slew limiter reads. The
 * returned sum leaves out the feed-forward terms, which are only recorded there.
 */
#include "control/pid/sk_pid.h"

#include "control/pid/pid_info.h"
#include "control/pid/pid_param_rows.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_PID::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_PID, _kp, default_kp),
    SK_PARAM_ROW_OBJECT_DEFAULT("I", 1, SK_PID, _ki, default_ki),
    SK_PARAM_ROW_OBJECT_DEFAULT("D", 2, SK_PID, _kd, default_kd),
    SK_PARAM_ROW_OBJECT_DEFAULT("FF", 4, SK_PID, _kff, default_kff),
    SK_PARAM_ROW_OBJECT_DEFAULT("IMAX", 5, SK_PID, _kimax, default_kimax),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTT", 9, SK_PID, _filt_T_hz, default_filt_T_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTE", 10, SK_PID, _filt_E_hz, default_filt_E_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTD", 11, SK_PID, _filt_D_hz, default_filt_D_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("SMAX", 12, SK_PID, _slew_rate_max, default_slew_rate_max),
    PARAM_ROW("PDMX", 13, SK_PID, _kpdmax, 0),
    SK_PARAM_ROW_OBJECT_DEFAULT("D_FF", 14, SK_PID, _kdff, default_kdff),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_PID::SK_PID(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
               float initial_filt_T_hz, float initial_filt_E_hz, float initial_filt_D_hz, float initial_srmax,
               float initial_srtau, float initial_dff)
    : _slew_rate_tau(initial_srtau),
      _slew_limiter(_slew_rate_max.get(), _slew_rate_tau),
      default_kp(initial_p),
      default_ki(initial_i),
      default_kd(initial_d),
      default_kff(initial_ff),
      default_kimax(initial_imax),
      default_filt_T_hz(initial_filt_T_hz),
      default_filt_E_hz(initial_filt_E_hz),
      default_filt_D_hz(initial_filt_D_hz),
      default_slew_rate_max(initial_srmax),
      default_kdff(initial_dff)
{
    NV_Param::setup_object_defaults(this, var_info);
}

SK_PID::SK_PID(const Defaults &d)
    : SK_PID(d.p, d.i, d.d, d.ff, d.imax, d.filt_T_hz, d.filt_E_hz, d.filt_D_hz, d.srmax, d.srtau, d.dff)
{
}

float SK_PID::update_all(float target, float measurement, float dt, bool limit, float boost)
{
    // Leaves before touching any state, so the filters, the integrator and a pending reset wait
    // for the next finite input.
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        return 0.0f;
    }

    _pid_info.reset = (_flags & FLAG_RESET_FILTER) != 0;
    if (_flags & FLAG_RESET_FILTER) {
        _flags &= uint8_t(~FLAG_RESET_FILTER);
        // The first step after a reset takes the values unfiltered and has no derivative, so old
        // history cannot cause a jump in D.
        _target = target;
        _error = _target - measurement;
        _derivative = 0.0f;
        _target_derivative = 0.0f;
    } else {
        const float error_last = _error;
        const float target_last = _target;
        _target += get_filt_T_alpha(dt) * (target - _target);
        // The error is built on the filtered target, so a target change passes through both
        // filters, and its derivative through a third.
        _error += get_filt_E_alpha(dt) * ((_target - measurement) - _error);
        if (is_positive(dt)) {
            const float derivative = (_error - error_last) / dt;
            _derivative += get_filt_D_alpha(dt) * (derivative - _derivative);
            _target_derivative = (_target - target_last) / dt;
        }
    }

    update_i(dt, limit);

    // the slew limiter watches P+D of the previous step
    const float Dmod = _slew_limiter.modifier((_pid_info.P + _pid_info.D) * float(_slew_limit_scale), dt);
    _pid_info.Dmod = Dmod;
    _pid_info.slew_rate = _slew_limiter.get_slew_rate();

    float P_out = boost * _error * _kp * Dmod;
    float D_out = boost * _derivative * _kd * Dmod;

    _pid_info.PD_limit = false;
    if (is_positive(_kpdmax)) {
        const float PD_sum_abs = std::fabs(P_out + D_out);
        if (PD_sum_abs > _kpdmax) {
            // Scaling both keeps their ratio: with a cap of 0.4, P of 0.6 and D of 0.2 become 0.3
            // and 0.1.
            const float scale = _kpdmax / PD_sum_abs;
            P_out *= scale;
            D_out *= scale;
            _pid_info.PD_limit = true;
        }
    }

    record_pid_step(_pid_info, _target, measurement, _error, P_out, _integrator, D_out, _target * _kff);
    _pid_info.DFF = _target_derivative * _kdff;

    return P_out + D_out + _integrator;
}

void SK_PID::update_i(float dt, bool limit)
{
    if (is_zero(_ki) || !is_positive(dt)) {
        _integrator = 0.0f;
    } else if (!limit || (is_positive(_integrator) && is_negative(_error)) ||
               (is_negative(_integrator) && is_positive(_error))) {
        // integrate unless that would push further into a saturated output
        const float imax = std::fabs(_kimax);
        _integrator = constrain_value(_integrator + _error * _ki * dt, -imax, imax);
    }
    _pid_info.I = _integrator;
    _pid_info.limit = limit;
    _pid_info.I_term_set = (_flags & FLAG_I_TERM_SET) != 0;
    // Cleared once published, so a reset or preset of the integrator is reported for a single
    // step.
    _flags &= uint8_t(~FLAG_I_TERM_SET);
}

void SK_PID::reset_I()
{
    _flags |= FLAG_I_TERM_SET;
    _integrator = 0.0f;
}

void SK_PID::set_integrator(float integrator)
{
    _flags |= FLAG_I_TERM_SET;
    const float imax = std::fabs(_kimax);
    _integrator = constrain_value(integrator, -imax, imax);
}

void SK_PID::relax_integrator(float integrator, float dt, float time_constant)
{
    const float imax = std::fabs(_kimax);
    integrator = constrain_value(integrator, -imax, imax);
    if (is_positive(dt)) {
        _flags |= FLAG_I_TERM_SET;
        // Closes part of the gap each step: a dt of 0.01 with a time constant of 0.09 covers a
        // tenth of it.
        _integrator += (integrator - _integrator) * (dt / (dt + time_constant));
    }
}

float SK_PID::get_filt_T_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_T_hz);
}

float SK_PID::get_filt_E_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_E_hz);
}

float SK_PID::get_filt_D_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_D_hz);
}

// IMAX, SMAX, PDMX and D_FF are not stored by this call.
void SK_PID::save_gains()
{
    _kp.save();
    _ki.save();
    _kd.save();
    _kff.save();
    _filt_T_hz.save();
    _filt_E_hz.save();
    _filt_D_hz.save();
}
