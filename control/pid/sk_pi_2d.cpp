/*
 * Filters a 2-D input in set_input and forms the proportional and integral parts from the filtered
 * value. Each call of get_i, get_i_shrink or get_pi integrates a step, so one of them should run
 * once per time step.
 */
#include "control/pid/sk_pi_2d.h"

#include "control/pid/pid_param_rows.h"

namespace {
constexpr float FILT_HZ_MIN = 0.01f;
}

const NV_Param::GroupInfo SK_PI_2D::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_PI_2D, _kp, default_kp),
    SK_PARAM_ROW_OBJECT_DEFAULT("I", 1, SK_PI_2D, _ki, default_ki),
    SK_PARAM_ROW_OBJECT_DEFAULT("IMAX", 2, SK_PI_2D, _imax, default_imax),
    SK_PARAM_ROW_OBJECT_DEFAULT("FILT_HZ", 3, SK_PI_2D, _filt_hz, default_filt_hz),
    PARAM_TABLE_END,
};

SK_PI_2D::SK_PI_2D(float initial_p, float initial_i, float initial_imax, float initial_filt_hz, float dt)
    : _dt(dt),
      default_kp(initial_p),
      default_ki(initial_i),
      default_imax(initial_imax),
      default_filt_hz(initial_filt_hz)
{
    NV_Param::setup_object_defaults(this, var_info);
    calc_filt_alpha();
}

void SK_PI_2D::set_input(const Vector2f &input)
{
    if (!std::isfinite(input.x) || !std::isfinite(input.y)) {
        return;
    }
    // The filter starts at the input itself, so the update below adds nothing on this step.
    if (_flags & FLAG_RESET_FILTER) {
        _flags &= uint8_t(~FLAG_RESET_FILTER);
        _input = input;
    }
    _input += (input - _input) * _filt_alpha;
}

Vector2f SK_PI_2D::get_i()
{
    return integrate(_imax);
}

Vector2f SK_PI_2D::get_i_shrink()
{
    // The present length is taken before the step is added, so the integrator can turn but not
    // grow.
    return integrate(std::fmin(_imax, _integrator.length()));
}

Vector2f SK_PI_2D::integrate(float length_max)
{
    if (is_zero(_ki) || is_zero(_dt)) {
        return Vector2f();
    }
    _integrator += _input * (_ki * _dt);
    const float length = _integrator.length();
    // With a maximum of 100, (90, 120) has length 150 and becomes (60, 80).
    if (length > length_max && is_positive(length)) {
        _integrator *= length_max / length;
    }
    return _integrator;
}

void SK_PI_2D::set_dt(float dt)
{
    _dt = dt;
    calc_filt_alpha();
}

void SK_PI_2D::filt_hz(float hz)
{
    _filt_hz.set(std::fmax(std::fabs(hz), FILT_HZ_MIN));
    calc_filt_alpha();
}

void SK_PI_2D::calc_filt_alpha()
{
    // Zero means no filtering. The factor is cached, so a new cutoff or time step counts only once
    // this has run.
    if (is_zero(_filt_hz)) {
        _filt_alpha = 1.0f;
        return;
    }
    const float rc = 1.0f / (NV_2PI * _filt_hz);
    _filt_alpha = _dt / (_dt + rc);
}
