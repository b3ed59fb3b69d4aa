#pragma once

#include "core/param/param.h"

// The proportional controller of the vertical position loop: a square-root controller
// whose error is limited so that its output stays within the limits set, the target
// being pulled toward the measurement when the error is cut.
class SK_P_1D {
public:
    explicit SK_P_1D(float initial_p);

    // The rate toward target; target may be moved to within the error limits.
    float update_all(float &target, float measurement);
    // Output limits (min not positive, max not negative; 0 none), first-derivative limit
    // and second-derivative limit of the output.
    void set_limits(float output_min, float output_max, float D_Out_max = 0.0f, float D2_Out_max = 0.0f);

    float get_error() const { return _error; }
    NV_Float &kP() { return _kp; }
    float kP() const { return _kp; }

    static const NV_Param::GroupInfo var_info[];

private:
    NV_Float _kp;

    float _error = 0.0f;
    float _error_min = 0.0f;
    float _error_max = 0.0f;
    float _D1_max = 0.0f;

    float default_kp;
};
