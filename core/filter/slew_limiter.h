#pragma once

#include <stdint.h>

#include "core/filter/low_pass_filter.h"

// Measures how fast a controller output moves and, when its sustained slew rate exceeds
// a maximum, gives a gain factor below 1 for the controller to multiply into its gains.
// Single spikes are ignored: the rate's peaks are held and decay, and only excursions
// above the maximum that alternate in sign within the event window count.
class SlewLimiter {
public:
    // Both are read at every call: the maximum slew rate (0 or less measures only) and
    // the decay time constant in seconds (positive).
    SlewLimiter(const float &max_slew_rate, const float &slew_rate_tau);

    // The gain factor in (0, 1]; 1 for a dt below FLT_EPSILON or NaN.
    float modifier(float sample, float dt);

    // The measured slew rate, in sample units per second.
    float get_slew_rate() const { return output_slew_rate; }

private:
    void hold_peaks(float rate, float decay, uint32_t now_ms);
    void record_event(float rate, uint32_t now_ms);
    uint32_t oldest_event_ms() const;

    const float &slew_rate_max;
    const float &slew_rate_tau;
    LowPassFilter<float> slew_filter;
    float output_slew_rate = 0.0f;
    float modifier_slew_rate = 0.0f;
    float last_sample = 0.0f;
    float max_pos_slew_rate = 0.0f;
    float max_neg_slew_rate = 0.0f;
    uint32_t max_pos_slew_event_ms = 0;
    uint32_t max_neg_slew_event_ms = 0;
    uint32_t pos_event_ms[2] = {};
    uint32_t neg_event_ms[2] = {};
    uint8_t pos_event_index = 0;
    uint8_t neg_event_index = 0;
    bool pos_event_stored = false;
    bool neg_event_stored = false;
};
