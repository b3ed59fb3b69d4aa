#pragma once

#include "core/math/vector3.h"

// Second-order notch filter given by its attenuation A (linear, the gain at the centre
// is A squared) and quality Q. Retuning a running filter moves its centre by at most
// 5 % per call so the output stays smooth while it follows a moving frequency.
template <typename T>
class NotchFilter {
public:
    // A from the attenuation in dB; Q from the bandwidth around the centre, 0 when the
    // bandwidth reaches down to 0 Hz.
    static void calculate_A_and_Q(float center_freq_hz, float bandwidth_hz, float attenuation_dB,
                                  float &A, float &Q);

    // A centre below FLT_EPSILON or at half the sample rate or above, or a Q that is not
    // a positive finite number, leaves the filter passing samples through.
    void init_with_A_and_Q(float sample_freq_hz, float center_freq_hz, float A, float Q);

    // The first sample after construction, a pass-through phase or reset() fills the
    // histories and passes unchanged, so a running filter starts without a jump.
    T apply(const T &sample);
    void reset() { need_reset = true; }

    float center_freq_hz() const { return center_freq; }
    float sample_freq_hz() const { return sample_freq; }

private:
    bool initialised = false;
    bool need_reset = true;
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float center_freq = 0.0f;
    float sample_freq = 0.0f;
    T x0{};
    T x1{};
    T x2{};
    T y1{};
    T y2{};
};

extern template class NotchFilter<Vector3f>;
