#include "control/pid/sk_pid_basic.h"

#include "control/pid/pid_info.h"
#include "control/pid/pid_param_rows.h"
#include "core/internal_error/internal_error.h"

const NV_Param::GroupInfo SK_PID_Basic::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_PID_Basic, _kp, default_kp),
    SK_PARAM_ROW_OBJECT_DEFAULT("I", 1, SK_PID_Basic, _ki, default_ki),
    SK_PARAM_ROW_OBJECT_DEFAULT("IMAX", 2, SK_PID_Basic, _kimax, default_kimax),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTE", 3, SK_PID_Basic, _filt_E_hz, default_filt_E_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("D", 4, SK_PID_Basic, _kd, default_kd),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTD", 5, SK_PID_Basic, _filt_D_hz, default_filt_D_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("FF", 6, SK_PID_Basic, _kff, default_kff),
    PARAM_TABLE_END,
};

SK_PID_Basic::SK_PID_Basic(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                           float initial_filt_E_hz, float initial_filt_D_hz)
    : default_kp(initial_p),
      default_ki(initial_i),
      default_kd(initial_d),
      default_kff(initial_ff),
      default_kimax(initial_imax),
      default_filt_E_hz(initial_filt_E_hz),
      default_filt_D_hz(initial_filt_D_hz)
{
    NV_Param::setup_object_defaults(this, var_info);
}

float SK_PID_Basic::update_all(float target, float measurement, float dt, bool limit_neg, bool limit_pos)
{
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, __LINE__);
        return 0.0f;
    }

    _target = target;
    if (_reset_filter) {
        _reset_filter = false;
        _error = _target - measurement;
        _derivative = 0.0f;
    } else {
        const float error_last = _error;
        _error += ((_target - measurement) - _error) * get_filt_E_alpha(dt);
        if (is_positive(dt)) {
            const float derivative = (_error - error_last) / dt;
            _derivative += (derivative - _derivative) * get_filt_D_alpha(dt);
        }
    }

    update_i(dt, limit_neg, limit_pos);

    const float P = _error * _kp;
    const float D = _derivative * _kd;
    const float FF = _target * _kff;
    record_pid_step(_pid_info, _target, measurement, _error, P, _integrator, D, FF);
    return _integrator + P + D + FF;
}

void SK_PID_Basic::update_i(float dt, bool limit_neg, bool limit_pos)
{
    if (is_zero(_ki)) {
        _integrator = 0.0f;
        return;
    }
    // held while the output is saturated on the side the error would push it to
    if ((limit_neg && is_negative(_error)) || (limit_pos && is_positive(_error))) {
        return;
    }
    const float imax = std::fabs(_kimax);
    _integrator = constrain_value(_integrator + _error * _ki * dt, -imax, imax);
}

void SK_PID_Basic::set_integrator(float integrator)
{
    const float imax = std::fabs(_kimax);
    _integrator = constrain_value(integrator, -imax, imax);
}

float SK_PID_Basic::get_filt_E_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_E_hz);
}

float SK_PID_Basic::get_filt_D_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_D_hz);
}
