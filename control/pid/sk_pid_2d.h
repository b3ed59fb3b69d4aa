#pragma once

#include "control/pid/sk_pid_gains.h"
#include "core/filter/slew_calculator_2d.h"
#include "core/logger/logger.h"
#include "core/math/vector2.h"

// The PID controller of the horizontal velocity loop, on 2-vectors: filtered error and
// derivative, target feed-forward included in the output, and an integrator that may not
// grow while the owner's output is saturated in the direction it would grow in (the limit
// vector). The slew rate of P+D is measured for the log, not limited.
class SK_PID_2D : public SK_PIDGains {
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

    const NV_PIDInfo &get_pid_info_x() const { return _pid_info_x; }
    const NV_PIDInfo &get_pid_info_y() const { return _pid_info_y; }

private:
    void update_i(float dt, const Vector2f &limit);

    Vector2f _target;
    Vector2f _error;
    Vector2f _derivative;
    Vector2f _integrator;
    bool _reset_filter = true;
    NV_PIDInfo _pid_info_x = {};
    NV_PIDInfo _pid_info_y = {};
    SlewCalculator2D _slew_calc;
};
