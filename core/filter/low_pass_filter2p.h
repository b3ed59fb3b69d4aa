#pragma once

#include "core/math/vector3.h"

// Second-order (Butterworth) low-pass filter at a fixed sample rate, as a biquad in
// direct form II. The cutoff is held at 0.4 x the sample rate at most; without a
// usable cutoff or sample rate the filter passes samples through.
template <typename T>
class LowPassFilter2p {
public:
    void set_cutoff_frequency(float sample_freq_hz, float cutoff_hz);
    float get_cutoff_freq() const { return params.cutoff_freq; }
    float get_sample_freq() const { return params.sample_freq; }

    // The first sample after construction or reset() starts the filter in the steady
    // state of that sample, so a constant input comes out unchanged.
    T apply(const T &sample);
    void reset() { initialised = false; }

private:
    struct biquad_params {
        float cutoff_freq;
        float sample_freq;
        float a1;
        float a2;
        float b0;
        float b1;
        float b2;
    };

    bool passes_through() const;

    biquad_params params{};
    T delay_element_1{};
    T delay_element_2{};
    bool initialised = false;
};

extern template class LowPassFilter2p<float>;
extern template class LowPassFilter2p<Vector3f>;
