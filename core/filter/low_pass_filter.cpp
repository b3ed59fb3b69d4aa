/*
 * Smooths a signal by moving the output a fraction alpha of the way to each sample. The fixed-rate
 * path computes alpha once in set_cutoff_frequency(), while apply() with a dt recomputes and
 * overwrites it on each filtered sample. Both end in smooth(), which holds the shared output and
 * start-up state.
 */
#include "core/filter/low_pass_filter.h"

#include "core/internal_error/internal_error.h"

template <typename T>
void LowPassFilter<T>::set_cutoff_frequency(float sample_rate_hz, float cutoff_hz)
{
    cutoff_freq = cutoff_hz;
    // Without a positive rate, alpha 1 makes the output follow the sample.
    alpha = is_positive(sample_rate_hz) ? calc_lowpass_alpha_dt(1.0f / sample_rate_hz, cutoff_hz)
                                        : 1.0f;
}

template <typename T>
T LowPassFilter<T>::apply(const T &sample, float dt)
{
    if (is_negative(cutoff_freq) || is_negative(dt)) {
        NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, __LINE__);
        output = sample;
        return output;
    }
    if (is_zero(cutoff_freq)) {
        output = sample;
        return output;
    }
    if (is_zero(dt)) {
        return output;
    }
    alpha = constrain_float(calc_lowpass_alpha_dt(dt, cutoff_freq), 0.0f, 1.0f);
    return smooth(sample);
}

template <typename T>
T LowPassFilter<T>::apply(const T &sample)
{
    return smooth(sample);
}

template <typename T>
void LowPassFilter<T>::reset(const T &value)
{
    output = value;
    initialised = true;
}

template <typename T>
T LowPassFilter<T>::smooth(const T &sample)
{
    if (!initialised) {
        output = sample;
        initialised = true;
    } else {
        // With output 10, sample 20 and alpha 0.25, the result is 12.5.
        output += (sample - output) * alpha;
    }
    return output;
}

template class LowPassFilter<float>;
template class LowPassFilter<Vector2f>;
template class LowPassFilter<Vector3f>;
