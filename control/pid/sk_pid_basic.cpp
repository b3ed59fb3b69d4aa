/*
 * Runs one scalar PID step with feed-forward in the sum. update_all filters the error and
 * derivative, calls update_i with the saturation flags, then records and adds the terms.
 */
#include "control/pid/sk_pid_basic.h"

#include "control/pid/pid_info.h"
#include "core/internal_error/internal_error.h"

SK_PID_Basic::SK_PID_Basic(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                           float initial_filt_E_hz, float initial_filt_D_hz)
    : SK_PIDGains(initial_p, initial_i, initial_d, initial_ff, initial_imax, initial_filt_E_hz, initial_filt_D_hz)
{
}

float SK_PID_Basic::update_all(float target, float measurement, float dt, bool limit_neg, bool limit_pos)
{
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        // Leaving here keeps the filters, the integrator and the log record of the last good step,
        // and a pending filter reset stays pending.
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
