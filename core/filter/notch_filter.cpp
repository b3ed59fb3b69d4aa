/*
 * Turns a centre, bandwidth and attenuation into notch coefficients and filters with the last
 * inputs and outputs. calculate_A_and_Q() gives values that can serve several notches;
 * init_with_A_and_Q() tunes one of them. apply() depends on two flags, one for valid coefficients
 * and one for histories that need refilling.
 */
#include "core/filter/notch_filter.h"

namespace {
// A running filter's centre moves by at most 5 % per retune.
constexpr float CENTER_SLEW_LOW = 0.95f;
// The reciprocal of the lower limit, so one full step up undoes one full step down.
constexpr float CENTER_SLEW_HIGH = 1.0f / 0.95f;
}  // namespace

template <typename T>
void NotchFilter<T>::calculate_A_and_Q(float center_freq_hz, float bandwidth_hz,
                                       float attenuation_dB, float &A, float &Q)
{
    // 40 dB gives A = 0.1, hence a centre gain of 0.01.
    A = std::pow(10.0f, -attenuation_dB / 40.0f);
    if (center_freq_hz > 0.5f * bandwidth_hz) {
        const float octaves =
            2.0f * std::log2(center_freq_hz / (center_freq_hz - 0.5f * bandwidth_hz));
        const float span = std::exp2(octaves);
        // An 80 Hz centre with 40 Hz bandwidth gives span (80 / 60) squared = 1.78 and Q = 1.71.
        Q = std::sqrt(span) / (span - 1.0f);
    } else {
        Q = 0.0f;
    }
}

template <typename T>
void NotchFilter<T>::init_with_A_and_Q(float sample_freq_hz, float center_freq_hz, float A,
                                       float Q)
{
    if (initialised && is_equal(center_freq_hz, center_freq) &&
        is_equal(sample_freq_hz, sample_freq)) {
        return;
    }
    // A notch awaiting its first sample or a reset has no output to keep smooth, so it jumps
    // straight to the new centre.
    if (initialised && !need_reset && !is_zero(center_freq)) {
        center_freq_hz = constrain_float(center_freq_hz, CENTER_SLEW_LOW * center_freq,
                                         CENTER_SLEW_HIGH * center_freq);
    }
    // a zero bandwidth gives an infinite Q: a notch of no width is no filter at all,
    // and its poles would sit on the unit circle
    if (!is_positive(center_freq_hz) || !(center_freq_hz < 0.5f * sample_freq_hz) ||
        !(Q > 0.0f) || std::isinf(Q)) {
        initialised = false;
        return;
    }
    const float omega = NV_2PI * center_freq_hz / sample_freq_hz;
    const float alpha = std::sin(omega) / (2.0f * Q);
    const float a0 = 1.0f + alpha;
    const float alpha_A2 = alpha * A * A;
    b0 = (1.0f + alpha_A2) / a0;
    b1 = -2.0f * std::cos(omega) / a0;
    b2 = (1.0f - alpha_A2) / a0;
    a1 = b1;
    a2 = (1.0f - alpha) / a0;
    center_freq = center_freq_hz;
    sample_freq = sample_freq_hz;
    initialised = true;
}

template <typename T>
T NotchFilter<T>::apply(const T &sample)
{
    if (!initialised || need_reset) {
        // Equal histories are the steady state of a constant input, which the notch passes at
        // unity gain.
        x0 = x1 = x2 = y1 = y2 = sample;
        need_reset = false;
        return sample;
    }
    x2 = x1;
    x1 = x0;
    x0 = sample;
    const T output = x0 * b0 + x1 * b1 + x2 * b2 - y1 * a1 - y2 * a2;
    y2 = y1;
    y1 = output;
    return output;
}

template class NotchFilter<Vector3f>;
