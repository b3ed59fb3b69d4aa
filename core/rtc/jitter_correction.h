#pragma once

#include <stdint.h>

// Turns the time stamps of another system (a GPS receiver, a ground station) into local
// time without the transport's jitter: the offset between the clocks is the smallest
// difference seen, re-learned every `convergence_loops` samples so that it follows slow
// drift, and no estimate lags local time by more than `max_lag_ms`.
class JitterCorrection {
public:
    JitterCorrection(uint16_t max_lag_ms, uint16_t convergence_loops);

    // The local time at which the remote event happened.
    uint64_t correct_offboard_timestamp_usec(uint64_t offboard_usec, uint64_t local_usec);
    uint32_t correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms);

private:
    const uint16_t max_lag_ms;
    const uint16_t convergence_loops;
    int64_t link_offset_usec = 0;
    int64_t min_sample_usec = 0;
    bool initialised = false;
    uint16_t min_sample_counter = 0;
};
