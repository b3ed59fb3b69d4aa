#pragma once

#include "control/pid/sk_pid_gains.h"
#include "core/logger/logger.h"

// The PID controller of the climb-rate loop: filtered error and derivative, target
// feed-forward included in the output, and an integrator held while the owner's output
// is saturated on the side of the error.
class SK_PID_Basic : public SK_PIDGains {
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

    const NV_PIDInfo &get_pid_info() const { return _pid_info; }

private:
    void update_i(float dt, bool limit_neg, bool limit_pos);

    float _target = 0.0f;
    float _error = 0.0f;
    float _derivative = 0.0f;
    float _integrator = 0.0f;
    bool _reset_filter = true;
    NV_PIDInfo _pid_info = {};
};
