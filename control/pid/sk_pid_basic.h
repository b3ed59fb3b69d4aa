#pragma once

#include "core/logger/logger.h"
#include "core/param/param.h"

// The PID controller of the climb-rate loop: filtered error and derivative, target
// feed-forward included in the output, and an integrator held while the owner's output
// is saturated on the side of the error.
class SK_PID_Basic {
public:
    SK_PID_Basic(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                 float initial_filt_E_hz, float initial_filt_D_hz);

    // One step: P + I + D + FF. limit_neg and limit_pos: the output is saturated low or
    // high. A non-finite target or measurement raises "invalid arguments" and returns 0.
    float update_all(float target, float measurement, float dt, bool limit_neg = false, bool limit_pos = false);

    float get_error() const { return _error; }
    float get_i() const { return _integrator; }
    void reset_I() { _integrator = 0.0f; }
    // Limited to ±IMAX.
    void set_integrator(float integrator);
    // The next step starts the filters from its sample.
    void reset_filter() { _reset_filter = true; }

    float get_filt_E_alpha(float dt) const;
    float get_filt_D_alpha(float dt) const;

    const NV_PIDInfo &get_pid_info() const { return _pid_info; }

    NV_Float &kP() { return _kp; }
    NV_Float &kI() { return _ki; }
    NV_Float &kD() { return _kd; }
    NV_Float &ff() { return _kff; }
    NV_Float &kIMAX() { return _kimax; }
    NV_Float &filt_E_hz() { return _filt_E_hz; }
    NV_Float &filt_D_hz() { return _filt_D_hz; }

    static const NV_Param::GroupInfo var_info[];

private:
    void update_i(float dt, bool limit_neg, bool limit_pos);

    NV_Float _kp;
    NV_Float _ki;
    NV_Float _kd;
    NV_Float _kff;
    NV_Float _kimax;
    NV_Float _filt_E_hz;
    NV_Float _filt_D_hz;

    float _target = 0.0f;
    float _error = 0.0f;
    float _derivative = 0.0f;
    float _integrator = 0.0f;
    bool _reset_filter = true;
    NV_PIDInfo _pid_info = {};

    float default_kp;
    float default_ki;
    float default_kd;
    float default_kff;
    float default_kimax;
    float default_filt_E_hz;
    float default_filt_D_hz;
};
