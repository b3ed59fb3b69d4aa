#pragma once

#include <cmath>

// Steady-state gain of a filter for a sine of freq_hz: the RMS of the output over the
// last `measure` samples (whole periods) after `settle` samples, relative to the input's.
template <typename Filter>
float sine_gain(Filter &filter, float sample_hz, float freq_hz, int settle = 2000,
                int measure = 1000)
{
    double sum_sq = 0.0;
    for (int i = 0; i < settle + measure; i++) {
        const double t = double(i) / double(sample_hz);
        const float in = float(std::sin(2.0 * 3.14159265358979323846 * double(freq_hz) * t));
        const float out = filter(in);
        if (i >= settle) {
            sum_sq += double(out) * double(out);
        }
    }
    return float(std::sqrt(2.0 * sum_sq / measure));
}
