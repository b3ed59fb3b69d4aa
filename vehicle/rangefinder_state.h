// One rangefinder as the vehicle uses it: the tilt-corrected distance of each reading,
// a glitch filter that takes a jump only after it has held for three readings, a low-pass
// filtered distance, and the surface offset (the inertial height minus the distance below,
// or plus the distance above) that surface tracking follows.
#pragma once

#include <stdint.h>

#include "core/filter/low_pass_filter.h"

class RangefinderState {
public:
    // A reading this far (cm) from the accepted one is a glitch until it repeats.
    static constexpr int16_t GLITCH_CM = 200;
    static constexpr int8_t GLITCH_READINGS = 3;
    // The tilt factor is never taken below this (a vehicle leaning past 45 degrees).
    static constexpr float MIN_TILT_FACTOR = 0.707f;
    // After this long without a healthy reading the filter starts again (ms).
    static constexpr uint32_t FILTER_TIMEOUT_MS = 1000;
    // The fixed step of the filter: readings come at 20 Hz.
    static constexpr float FILTER_DT_S = 0.05f;

    // `upward`: the sensor faces up, so the surface lies above the vehicle.
    explicit RangefinderState(bool upward) : upward(upward) {}

    // The cosine of the vehicle's tilt, limited below.
    static float tilt_factor(float cos_tilt);

    // One reading: `good` with its valid-reading count, the distance (cm) before tilt
    // correction, and the inertial height (cm) at its time.
    void update(bool good, uint8_t valid_count, float distance_cm, float tilt, float inav_height_cm_now,
                uint32_t now_ms);
    // One main-loop pass of the surface offset with the gain k (0..1).
    void track_offset(float k);

    void set_filter_cutoff(float cutoff_hz) { range_filter.set_cutoff_frequency(cutoff_hz); }
    float filtered_cm() const { return range_filter.get(); }
    // A jump has been seen but not yet accepted.
    bool glitch_pending() const { return jump_count != 0; }

    bool present = false;
    bool healthy = false;
    int16_t range_cm = 0;
    float inav_height_cm = 0.0f;
    uint32_t last_good_ms = 0;
    int16_t accepted_range_cm = 0;
    int8_t jump_count = 0;
    uint32_t jump_accepted_ms = 0;
    float surface_offset_cm = 0.0f;

private:
    void reset_offset();
    void glitch_filter(uint32_t now_ms);

    const bool upward;
    LowPassFilter<float> range_filter;
};
