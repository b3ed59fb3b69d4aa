#pragma once

#include "core/math/vector2.h"
#include "core/math/vector3.h"

// First-order low-pass filter. Two ways to drive it:
// - with a time step per sample: set_cutoff_frequency(cutoff) then apply(sample, dt);
// - at a fixed sample rate: set_cutoff_frequency(rate, cutoff) then apply(sample).
// The first filtered sample after construction or reset() sets the output.
template <typename T>
class LowPassFilter {
public:
    void set_cutoff_frequency(float cutoff_hz) { cutoff_freq = cutoff_hz; }
    void set_cutoff_frequency(float sample_rate_hz, float cutoff_hz);
    float get_cutoff_freq() const { return cutoff_freq; }

    // A negative cutoff or dt raises "invalid arguments" and passes the sample; a zero
    // cutoff passes the sample; a zero dt keeps the output.
    T apply(const T &sample, float dt);
    // Uses the smoothing factor of the fixed sample rate.
    T apply(const T &sample);

    const T &get() const { return output; }
    void reset(const T &value);

private:
    T smooth(const T &sample);

    float cutoff_freq = 0.0f;
    T output{};
    float alpha = 1.0f;
    bool initialised = false;
};

extern template class LowPassFilter<float>;
extern template class LowPassFilter<Vector2f>;
extern template class LowPassFilter<Vector3f>;
