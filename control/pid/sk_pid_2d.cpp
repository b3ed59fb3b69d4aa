/*
 * Runs one PID step on horizontal vectors and leaves a log record per axis. update_all filters the
 * error, takes the derivative from the filtered error, has update_i move the integrator, then sums
 * the terms. Error, derivative and integrator carry over between steps; reset_filter restarts only
 * the first two.
 */
#include "control/pid/sk_pid_2d.h"

#include "control/pid/pid_info.h"

SK_PID_2D::SK_PID_2D(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                     float initial_filt_E_hz, float initial_filt_D_hz)
    : SK_PIDGains(initial_p, initial_i, initial_d, initial_ff, initial_imax, initial_filt_E_hz, initial_filt_D_hz)
{
}

Vector2f SK_PID_2D::update_all(const Vector2f &target, const Vector2f &measurement, float dt, const Vector2f &limit)
{
    if (target.is_nan() || target.is_inf() || measurement.is_nan() || measurement.is_inf()) {
        return Vector2f();
    }

    _target = target;
    if (_reset_filter) {
        _reset_filter = false;
        _error = _target - measurement;
        // There is no earlier error to difference against, so the derivative starts at zero
        // instead of spiking.
        _derivative.zero();
    } else {
        const Vector2f error_last = _error;
        _error += ((_target - measurement) - _error) * get_filt_E_alpha(dt);
        // The derivative is held when dt is not positive, which also avoids dividing by zero.
        if (is_positive(dt)) {
            const Vector2f derivative = (_error - error_last) / dt;
            _derivative += (derivative - _derivative) * get_filt_D_alpha(dt);
        }
    }

    update_i(dt, limit);

    // the slew rate of P+D of the previous step, for the log
    _slew_calc.update(Vector2f(_pid_info_x.P + _pid_info_x.D, _pid_info_y.P + _pid_info_y.D), dt);
    const float slew_rate = _slew_calc.get_slew_rate();

    const Vector2f P = _error * _kp;
    const Vector2f D = _derivative * _kd;
    const Vector2f FF = _target * _kff;
    record_pid_step(_pid_info_x, _target.x, measurement.x, _error.x, P.x, _integrator.x, D.x, FF.x);
    record_pid_step(_pid_info_y, _target.y, measurement.y, _error.y, P.y, _integrator.y, D.y, FF.y);
    _pid_info_x.slew_rate = slew_rate;
    _pid_info_y.slew_rate = slew_rate;

    return P + _integrator + D + FF;
}

void SK_PID_2D::update_i(float dt, const Vector2f &limit)
{
    _pid_info_x.limit = false;
    _pid_info_y.limit = false;

    const Vector2f delta = _error * (_ki * dt);
    const float length_before = _integrator.length();
    // The integrator may turn but not lengthen: from (100, 0) with delta (1, 2) and limit (1, 0)
    // the sum (101, 2) is cut back to length 100. A delta that shortens it passes, as does any
    // delta under a zero limit vector.
    _integrator += delta;
    // no growth while the step points into the saturated direction
    if (is_positive(delta * limit) && _integrator.limit_length(length_before)) {
        _pid_info_x.limit = true;
        _pid_info_y.limit = true;
    }
    _integrator.limit_length(_kimax);
}

void SK_PID_2D::set_integrator(const Vector2f &integrator)
{
    _integrator = integrator;
    _integrator.limit_length(_kimax);
}
