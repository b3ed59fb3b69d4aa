#pragma once

#include <stdint.h>

#include "core/math/vector2.h"
#include "core/param/param.h"

// A PI controller on a low-pass filtered 2-vector input (the optical-flow position hold),
// at a fixed time step. The integrator's length is limited to IMAX.
class SK_PI_2D {
public:
    SK_PI_2D(float initial_p, float initial_i, float initial_imax, float initial_filt_hz, float dt);

    // Ignores an input with a non-finite component; the first after a reset sets the filter.
    void set_input(const Vector2f &input);

    Vector2f get_p() const { return _input * _kp; }
    // Integrates one step and returns the integrator; (0, 0) without I gain or time step.
    Vector2f get_i();
    // The same, but the integrator's length may only shrink.
    Vector2f get_i_shrink();
    Vector2f get_pi() { return get_p() + get_i(); }
    void reset_I() { _integrator.zero(); }
    // The next input sets the filter.
    void reset_filter() { _flags |= FLAG_RESET_FILTER; }

    void set_dt(float dt);
    // Stores the cutoff's magnitude, at least 0.01 Hz.
    void filt_hz(float hz);

    NV_Float &kP() { return _kp; }
    NV_Float &kI() { return _ki; }
    NV_Float &imax() { return _imax; }
    NV_Float &filt_hz() { return _filt_hz; }

    static const NV_Param::GroupInfo var_info[];

private:
    static constexpr uint8_t FLAG_RESET_FILTER = 1U << 0;

    void calc_filt_alpha();
    Vector2f integrate(float length_max);

    NV_Float _kp;
    NV_Float _ki;
    NV_Float _imax;
    NV_Float _filt_hz;

    uint8_t _flags = FLAG_RESET_FILTER;
    float _dt;
    Vector2f _integrator;
    Vector2f _input;
    float _filt_alpha = 1.0f;

    float default_kp;
    float default_ki;
    float default_imax;
    float default_filt_hz;
};
