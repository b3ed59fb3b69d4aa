/*
 * Bounds the output by bounding the error: set_limits converts output limits to error limits
 * through the inverse controller, and update_all clips to them. The conversion uses the gain of
 * that moment, so a changed gain needs set_limits again.
 */
#include "control/pid/sk_p_1d.h"

#include "control/pid/pid_param_rows.h"
#include "control/shaping/control_shaping.h"

const NV_Param::GroupInfo SK_P_1D::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_P_1D, _kp, default_kp),
    PARAM_TABLE_END,
};

SK_P_1D::SK_P_1D(float initial_p) : default_kp(initial_p)
{
    NV_Param::setup_object_defaults(this, var_info);
}

float SK_P_1D::update_all(float &target, float measurement)
{
    _error = target - measurement;
    if (is_negative(_error_min) && _error < _error_min) {
        _error = _error_min;
        target = measurement + _error;
    } else if (is_positive(_error_max) && _error > _error_max) {
        _error = _error_max;
        target = measurement + _error;
    }
    return sqrt_controller(_error, _kp, _D1_max, 0.0f);
}

void SK_P_1D::set_limits(float output_min, float output_max, float D_Out_max, float D2_Out_max)
{
    _error_min = 0.0f;
    _error_max = 0.0f;
    _D1_max = is_positive(D_Out_max) ? D_Out_max : 0.0f;
    // Settled before the error limits, which depend on it. A second-derivative limit of 500 with a
    // gain of 2 lowers a _D1_max of 400 to 250.
    if (is_positive(D2_Out_max) && is_positive(_kp)) {
        _D1_max = std::fmin(_D1_max, D2_Out_max / _kp);
    }
    if (is_negative(output_min) && is_positive(_kp)) {
        _error_min = inv_sqrt_controller(output_min, _kp, _D1_max);
    }
    if (is_positive(output_max) && is_positive(_kp)) {
        _error_max = inv_sqrt_controller(output_max, _kp, _D1_max);
    }
}
