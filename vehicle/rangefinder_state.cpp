/*
 * Turns raw range readings into a tilt-corrected, glitch-checked distance and a surface offset.
 * Each update first stores range and height, then runs the glitch filter, and only a healthy
 * reading goes on to the low-pass filter.
 */
#include "vehicle/rangefinder_state.h"

#include <math.h>

float RangefinderState::tilt_factor(float cos_tilt)
{
    return fmaxf(MIN_TILT_FACTOR, cos_tilt);
}

void RangefinderState::update(bool good, uint8_t valid_count, float distance_cm, float tilt,
                              float inav_height_cm_now, uint32_t now_ms)
{
    healthy = good && valid_count > 2;
    range_cm = int16_t(distance_cm * tilt);
    inav_height_cm = inav_height_cm_now;
    glitch_filter(now_ms);
    if (!healthy) {
        return;
    }
    if (now_ms - last_good_ms > FILTER_TIMEOUT_MS) {
        range_filter.reset(float(range_cm));
        reset_offset();
    } else {
        range_filter.apply(float(range_cm), FILTER_DT_S);
    }
    last_good_ms = now_ms;
}

void RangefinderState::glitch_filter(uint32_t now_ms)
{
    const int32_t change = int32_t(range_cm) - int32_t(accepted_range_cm);
    if (change >= GLITCH_CM) {
        // A jump in the other direction starts a new count, so -2 followed by an upward jump gives
        // 1, not -1.
        jump_count = int8_t(jump_count + 1 > 1 ? jump_count + 1 : 1);
    } else if (change <= -GLITCH_CM) {
        jump_count = int8_t(jump_count - 1 < -1 ? jump_count - 1 : -1);
    } else {
        jump_count = 0;
        accepted_range_cm = range_cm;
    }
    if (jump_count >= GLITCH_READINGS || jump_count <= -GLITCH_READINGS) {
        jump_count = 0;
        accepted_range_cm = range_cm;
        jump_accepted_ms = now_ms;
        reset_offset();
    }
}

void RangefinderState::reset_offset()
{
    surface_offset_cm = upward ? inav_height_cm + float(range_cm) : inav_height_cm - float(range_cm);
}

void RangefinderState::track_offset(float k)
{
    const float target = upward ? float(accepted_range_cm) + inav_height_cm : inav_height_cm - float(accepted_range_cm);
    // With k = 0.1, a target 50 cm away moves the offset by 5 cm.
    surface_offset_cm += (target - surface_offset_cm) * k;
}
