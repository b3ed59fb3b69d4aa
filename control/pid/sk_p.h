#pragma once

#include "core/param/param.h"

// A proportional gain as a parameter (the attitude controller's angle gains); the owner
// applies it.
class SK_P {
public:
    explicit SK_P(float initial_p);

    void save_gains() { _kp.save(); }
    NV_Float &kP() { return _kp; }
    float kP() const { return _kp; }

    static const NV_Param::GroupInfo var_info[];

private:
    NV_Float _kp;
    float default_kp;
};
