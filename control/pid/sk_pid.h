#pragma once

#include <stdint.h>

#include "core/filter/slew_limiter.h"
#include "core/logger/logger.h"
#include "core/param/param.h"

// The PID controller of the body-rate loops and the vertical acceleration loop: filtered
// target, error and derivative, an integrator held while the owner's output is saturated
// toward the error, a slew limiter that lowers P and D when the output oscillates, an
// optional limit on P+D, and target feed-forward (FF) and target-derivative feed-forward
// (D_FF) returned apart. Its gains are parameters the owner nests under its own prefix;
// the defaults come from the constructor.
class SK_PID {
public:
    // The constructor's values in its order.
    struct Defaults {
        float p;
        float i;
        float d;
        float ff;
        float imax;
        float filt_T_hz;
        float filt_E_hz;
        float filt_D_hz;
        float srmax;
        float srtau;
        float dff;
    };

    SK_PID(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
           float initial_filt_T_hz, float initial_filt_E_hz, float initial_filt_D_hz, float initial_srmax = 0.0f,
           float initial_srtau = 1.0f, float initial_dff = 0.0f);
    explicit SK_PID(const Defaults &defaults);
    // The slew limiter refers to this object's own settings.
    SK_PID(const SK_PID &) = delete;
    SK_PID &operator=(const SK_PID &) = delete;

    // One step: P + I + D, without the feed-forward (get_ff). limit: the owner's output is
    // saturated in the direction of the error; boost multiplies P and D. A non-finite
    // target or measurement returns 0 and changes nothing.
    float update_all(float target, float measurement, float dt, bool limit = false, float boost = 1.0f);

    // FF + D_FF of the last step.
    float get_ff() const { return _pid_info.FF + _pid_info.DFF; }

    float get_i() const { return _integrator; }
    void reset_I();
    // Limited to ±IMAX.
    void set_integrator(float integrator);
    // Moves the integrator toward integrator (limited to ±IMAX) with a first-order lag of
    // time_constant; nothing for a dt that is not positive.
    void relax_integrator(float integrator, float dt, float time_constant);
    // The next step starts the filters from its sample.
    void reset_filter() { _flags |= FLAG_RESET_FILTER; }

    // Set FLTT, FLTE or SMAX to the magnitude given (not saved).
    void filt_T_hz(float hz) { _filt_T_hz.set(std::fabs(hz)); }
    void filt_E_hz(float hz) { _filt_E_hz.set(std::fabs(hz)); }
    void slew_limit(float smax) { _slew_rate_max.set(std::fabs(smax)); }
    // Scales the signal whose slew rate is limited.
    void set_slew_limit_scale(int8_t scale) { _slew_limit_scale = scale; }

    float get_filt_T_alpha(float dt) const;
    float get_filt_E_alpha(float dt) const;
    float get_filt_D_alpha(float dt) const;

    // Saves P, I, D, FF, FLTT, FLTE and FLTD.
    void save_gains();
    void set_notch_sample_rate(float) {}

    const NV_PIDInfo &get_pid_info() const { return _pid_info; }

    NV_Float &kP() { return _kp; }
    NV_Float &kI() { return _ki; }
    NV_Float &kD() { return _kd; }
    NV_Float &ff() { return _kff; }
    NV_Float &kIMAX() { return _kimax; }
    NV_Float &kPDMAX() { return _kpdmax; }
    NV_Float &kDff() { return _kdff; }
    NV_Float &filt_T_hz() { return _filt_T_hz; }
    NV_Float &filt_E_hz() { return _filt_E_hz; }
    NV_Float &filt_D_hz() { return _filt_D_hz; }
    NV_Float &slew_limit() { return _slew_rate_max; }
    float kP() const { return _kp; }
    float kI() const { return _ki; }
    float kD() const { return _kd; }
    float ff() const { return _kff; }
    float kIMAX() const { return _kimax; }
    float filt_T_hz() const { return _filt_T_hz; }
    float filt_E_hz() const { return _filt_E_hz; }

    static const NV_Param::GroupInfo var_info[];

private:
    static constexpr uint8_t FLAG_RESET_FILTER = 1U << 0;
    static constexpr uint8_t FLAG_I_TERM_SET = 1U << 1;

    void update_i(float dt, bool limit);

    NV_Float _kp;
    NV_Float _ki;
    NV_Float _kd;
    NV_Float _kff;
    NV_Float _kimax;
    NV_Float _filt_T_hz;
    NV_Float _filt_E_hz;
    NV_Float _filt_D_hz;
    NV_Float _slew_rate_max;
    NV_Float _kpdmax;
    NV_Float _kdff;

    float _slew_rate_tau;
    SlewLimiter _slew_limiter;
    uint8_t _flags = FLAG_RESET_FILTER;
    float _integrator = 0.0f;
    float _target = 0.0f;
    float _error = 0.0f;
    float _derivative = 0.0f;
    int8_t _slew_limit_scale = 1;
    float _target_derivative = 0.0f;
    NV_PIDInfo _pid_info = {};

    float default_kp;
    float default_ki;
    float default_kd;
    float default_kff;
    float default_kimax;
    float default_filt_T_hz;
    float default_filt_E_hz;
    float default_filt_D_hz;
    float default_slew_rate_max;
    float default_kdff;
};
