#pragma once

#include "core/math/vector2.h"
#include "core/param/param.h"

// The proportional controller of the horizontal position loop: a 2-D square-root
// controller whose error length is limited so that its output stays within the limit
// set, the target being pulled toward the measurement when the error is cut.
class SK_P_2D {
public:
    explicit SK_P_2D(float initial_p);

    // The rate toward the target; the target may be moved to within the error limit.
    Vector2f update_all(float &target_x, float &target_y, const Vector2f &measurement);
    // Output limit (0 none), first-derivative limit and second-derivative limit of the output.
    void set_limits(float output_max, float D_Out_max = 0.0f, float D2_Out_max = 0.0f);
    // Lowers the error limit to error_max (sets it when there is none); ignored unless positive.
    void set_error_max(float error_max);

    const Vector2f &get_error() const { return _error; }
    float get_error_max() const { return _error_max; }
    NV_Float &kP() { return _kp; }
    float kP() const { return _kp; }

    static const NV_Param::GroupInfo var_info[];

private:
    NV_Float _kp;

    Vector2f _error;
    float _error_max = 0.0f;
    float _D1_max = 0.0f;

    float default_kp;
};
