/*
 * Keeps a running offset, local minus remote clock, and adds it to each remote stamp; the offset
 * and the sample window carry over between calls, so an object belongs to a single remote clock.
 */
#include "core/rtc/jitter_correction.h"

JitterCorrection::JitterCorrection(uint16_t max_lag_ms, uint16_t convergence_loops)
    : max_lag_ms(max_lag_ms), convergence_loops(convergence_loops)
{
}

uint64_t JitterCorrection::correct_offboard_timestamp_usec(uint64_t offboard_usec, uint64_t local_usec)
{
    const int64_t diff_us = int64_t(local_usec) - int64_t(offboard_usec);
    if (!initialised || diff_us < link_offset_usec) {
        // The first message, or one that would have come from the future.
        link_offset_usec = diff_us;
        initialised = true;
    }

    // With an offset of 4000, a stamp of 2000 that arrives at local 6500 gives 6000: 500 us of its
    // delay is treated as jitter.
    int64_t estimate_us = int64_t(offboard_usec) + link_offset_usec;
    const int64_t max_lag_us = int64_t(max_lag_ms) * 1000;
    if (estimate_us + max_lag_us < int64_t(local_usec)) {
        estimate_us = int64_t(local_usec) - max_lag_us;
        link_offset_usec = estimate_us - int64_t(offboard_usec);
    }

    if (min_sample_counter == 0) {
        min_sample_usec = diff_us;
    }
    min_sample_counter++;
    if (diff_us < min_sample_usec) {
        min_sample_usec = diff_us;
    }
    // The window's minimum replaces the offset even when it is larger, which lets the offset rise
    // again. This call's estimate is already made, so the change shows from the next call.
    if (min_sample_counter >= convergence_loops) {
        link_offset_usec = min_sample_usec;
        min_sample_counter = 0;
    }

    return uint64_t(estimate_us);
}

uint32_t JitterCorrection::correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms)
{
    return uint32_t(correct_offboard_timestamp_usec(uint64_t(offboard_ms) * 1000U, uint64_t(local_ms) * 1000U) /
                    1000U);
}
