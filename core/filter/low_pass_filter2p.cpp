/*
 * Computes second-order low-pass coefficients from the cutoff and sample rate, then filters with
 * two stored delay elements. Unusable frequencies leave the coefficients untouched, and apply()
 * makes the same check before using them.
 */
#include "core/filter/low_pass_filter2p.h"

namespace {
constexpr float SQRT_2 = 1.4142135f;
// Keeps the tangent's argument at or below 0.4 pi, clear of pi / 2 where it diverges.
constexpr float MAX_CUTOFF_RATIO = 0.4f;

// Written so that a NaN frequency also counts as unusable.
bool usable_frequency(float hz) { return hz >= FLT_EPSILON; }
}  // namespace

template <typename T>
void LowPassFilter2p<T>::set_cutoff_frequency(float sample_freq_hz, float cutoff_hz)
{
    params.sample_freq = sample_freq_hz;
    const float limit = MAX_CUTOFF_RATIO * sample_freq_hz;
    params.cutoff_freq = limit < cutoff_hz ? limit : cutoff_hz;
    if (passes_through()) {
        return;
    }
    // At a quarter of the sample rate ohm is 1, giving b0 = 0.293, a1 = 0 and a2 = 0.172.
    const float ohm = std::tan(NV_PI / (params.sample_freq / params.cutoff_freq));
    const float ohm2 = ohm * ohm;
    const float c = 1.0f + SQRT_2 * ohm + ohm2;
    params.b0 = ohm2 / c;
    params.b1 = 2.0f * params.b0;
    params.b2 = params.b0;
    params.a1 = 2.0f * (ohm2 - 1.0f) / c;
    params.a2 = (1.0f - SQRT_2 * ohm + ohm2) / c;
}

template <typename T>
bool LowPassFilter2p<T>::passes_through() const
{
    return !usable_frequency(params.cutoff_freq) || !usable_frequency(params.sample_freq);
}

template <typename T>
T LowPassFilter2p<T>::apply(const T &sample)
{
    if (passes_through()) {
        return sample;
    }
    if (!initialised) {
        // For a constant input the next delay element equals this value, and 4 x b0 = 1 + a1 + a2
        // brings the output back to the sample.
        delay_element_1 = sample / (1.0f + params.a1 + params.a2);
        delay_element_2 = delay_element_1;
        initialised = true;
    }
    const T delay_element_0 = sample - delay_element_1 * params.a1 - delay_element_2 * params.a2;
    const T output = delay_element_0 * params.b0 + delay_element_1 * params.b1 +
                     delay_element_2 * params.b2;
    delay_element_2 = delay_element_1;
    delay_element_1 = delay_element_0;
    return output;
}

template class LowPassFilter2p<float>;
template class LowPassFilter2p<Vector3f>;
