/*
 * Limits the error vector by length, so a cut keeps its direction. set_limits derives that length
 * from the output limit and the present gain, and set_error_max can tighten it for update_all.
 */
#include "control/pid/sk_p_2d.h"

#include "control/pid/pid_param_rows.h"
#include "control/shaping/control_shaping.h"

const NV_Param::GroupInfo SK_P_2D::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_P_2D, _kp, default_kp),
    PARAM_TABLE_END,
};

SK_P_2D::SK_P_2D(float initial_p) : default_kp(initial_p)
{
    NV_Param::setup_object_defaults(this, var_info);
}

Vector2f SK_P_2D::update_all(float &target_x, float &target_y, const Vector2f &measurement)
{
    _error = Vector2f(target_x, target_y) - measurement;
    if (is_positive(_error_max) && _error.limit_length(_error_max)) {
        target_x = measurement.x + _error.x;
        target_y = measurement.y + _error.y;
    }
    return sqrt_controller(_error, _kp, _D1_max, 0.0f);
}

void SK_P_2D::set_limits(float output_max, float D_Out_max, float D2_Out_max)
{
    // Discards a limit given through set_error_max, so that call has to come after this one.
    _error_max = 0.0f;
    _D1_max = is_positive(D_Out_max) ? D_Out_max : 0.0f;
    if (is_positive(D2_Out_max) && is_positive(_kp)) {
        _D1_max = std::fmin(_D1_max, D2_Out_max / _kp);
    }
    if (is_positive(output_max) && is_positive(_kp)) {
        _error_max = inv_sqrt_controller(output_max, _kp, _D1_max);
    }
}

void SK_P_2D::set_error_max(float error_max)
{
    if (!is_positive(error_max)) {
        return;
    }
    // Zero stands for no limit, so a plain minimum would leave it unlimited. A limit of 200
    // lowered by 150 becomes 150.
    _error_max = is_zero(_error_max) ? error_max : std::fmin(_error_max, error_max);
}
