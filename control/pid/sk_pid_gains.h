#pragma once

#include "core/param/param.h"

// The gains of SK_PID_2D and SK_PID_Basic, which share one parameter layout: 0 P, 1 I,
// 2 IMAX, 3 FLTE (error low-pass, Hz), 4 D, 5 FLTD (derivative low-pass, Hz), 6 FF, with
// the defaults the owner gives. The controllers derive from it, so its table is theirs.
class SK_PIDGains {
public:
    NV_Float &kP() { return _kp; }
    NV_Float &kI() { return _ki; }
    NV_Float &kD() { return _kd; }
    NV_Float &ff() { return _kff; }
    NV_Float &kIMAX() { return _kimax; }
    NV_Float &filt_E_hz() { return _filt_E_hz; }
    NV_Float &filt_D_hz() { return _filt_D_hz; }
    float kP() const { return _kp; }
    float kI() const { return _ki; }
    float ff() const { return _kff; }

    float get_filt_E_alpha(float dt) const;
    float get_filt_D_alpha(float dt) const;

    static const NV_Param::GroupInfo var_info[];

protected:
    SK_PIDGains(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                float initial_filt_E_hz, float initial_filt_D_hz);

    NV_Float _kp;
    NV_Float _ki;
    NV_Float _kd;
    NV_Float _kff;
    NV_Float _kimax;
    NV_Float _filt_E_hz;
    NV_Float _filt_D_hz;

private:
    float default_kp;
    float default_ki;
    float default_kd;
    float default_kff;
    float default_kimax;
    float default_filt_E_hz;
    float default_filt_D_hz;
};
