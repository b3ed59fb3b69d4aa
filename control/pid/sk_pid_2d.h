#pragma once

#include "core/filter/slew_calculator_2d.h"
#include "core/logger/logger.h"
#include "core/math/vector2.h"
#include "core/param/param.h"

// The PID controller of the horizontal velocity loop, on 2-vectors: filtered error and
// derivative, target feed-forward included in the output, and an integrator that may not
// grow while the owner's output is saturated in the direction it would grow in (the limit
// vector). The slew rate of P+D is measured for the log, not limited.
class SK_PID_2D {
public:
    SK_PID_2D(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
              float initial_filt_E_hz, float initial_filt_D_hz);
    SK_PID_2D(const SK_PID_2D &) = delete;
    SK_PID_2D &operator=(const SK_PID_2D &) = delete;

    // One step: P + I + D + FF. A non-finite component of target or measurement returns
    // (0, 0) and changes nothing.
    Vector2f update_all(const Vector2f &target, const Vector2f &measurement, float dt, const Vector2f &limit);

    const Vector2f &get_error() const { return _error; }
    const Vector2f &get_i() const { return _integrator; }
    void reset_I() { _integrator.zero(); }
    // Its length limited to IMAX.
    void set_integrator(const Vector2f &integrator);
    // The next step starts the filters from its sample.
    void reset_filter() { _reset_filter = true; }

    float get_filt_E_alpha(float dt) const;
    float get_filt_D_alpha(float dt) const;

    const NV_PIDInfo &get_pid_info_x() const { return _pid_info_x; }
    const NV_PIDInfo &get_pid_info_y() const { return _pid_info_y; }

    NV_Float &kP() { return _kp; }
    NV_Float &kI() { return _ki; }
    NV_Float &kD() { return _kd; }
    NV_Float &ff() { return _kff; }
    NV_Float &kIMAX() { return _kimax; }
    NV_Float &filt_E_hz() { return _filt_E_hz; }
    NV_Float &filt_D_hz() { return _filt_D_hz; }

    static const NV_Param::GroupInfo var_info[];

private:
    void update_i(float dt, const Vector2f &limit);

    NV_Float _kp;
    NV_Float _ki;
    NV_Float _kd;
    NV_Float _kff;
    NV_Float _kimax;
    NV_Float _filt_E_hz;
    NV_Float _filt_D_hz;

    Vector2f _target;
    Vector2f _error;
    Vector2f _derivative;
    Vector2f _integrator;
    bool _reset_filter = true;
    NV_PIDInfo _pid_info_x = {};
    NV_PIDInfo _pid_info_y = {};
    SlewCalculator2D _slew_calc;

    float default_kp;
    float default_ki;
    float default_kd;
    float default_kff;
    float default_kimax;
    float default_filt_E_hz;
    float default_filt_D_hz;
};
