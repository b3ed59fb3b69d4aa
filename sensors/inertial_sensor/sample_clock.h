#pragma once

#include <stdint.h>

// When the main loop's next inertial sample is due, on the 32-bit microsecond clock
// (which wraps): one sample period after the previous deadline, or one period after now
// when a pass started late by an eighth of a period or more, so that a late pass does not
// make the loop catch up with a burst of short passes.
class SampleClock {
public:
    // Forgets every deadline; the next call of next_wait starts the schedule.
    void restart(uint32_t period_us);

    // At the start of a wait at `now_us`: true with the time to sleep until the sample is
    // due, false when the deadline has already passed (no sleep).
    bool next_wait(uint32_t now_us, uint32_t &sleep_us);
    // The sample arrived at `now_us`.
    void sample_arrived(uint32_t now_us);

    uint32_t period_us() const { return _period_us; }
    uint32_t next_sample_us() const { return _next_sample_us; }
    // The time between the last two samples (0 before the first).
    float delta_time_s() const { return _delta_time_s; }

private:
    uint32_t _period_us = 0;
    uint32_t _next_sample_us = 0;
    uint32_t _last_sample_us = 0;
    float _delta_time_s = 0.0f;
};
