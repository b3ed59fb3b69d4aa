/*
 * Paces a loop against a running deadline: restart clears the schedule, each next_wait call moves
 * the deadline on, and sample_arrived measures the interval between samples.
 */
#include "sensors/inertial_sensor/sample_clock.h"

void SampleClock::restart(uint32_t period_us)
{
    _period_us = period_us;
    _next_sample_us = 0;
    _last_sample_us = 0;
    _delta_time_s = 0.0f;
}

bool SampleClock::next_wait(uint32_t now_us, uint32_t &sleep_us)
{
    // A running deadline can wrap to exactly 0, so the measured interval is checked too.
    if (_next_sample_us == 0 && !(_delta_time_s > 0.0f)) {
        // The first sample: take whatever arrives, as if one period had gone by.
        _last_sample_us = now_us - _period_us;
        _next_sample_us = now_us + _period_us;
        return false;
    }
    // A passed deadline makes this unsigned difference huge, above one period, which selects the
    // late path below.
    const uint32_t wait_us = _next_sample_us - now_us;
    if (wait_us <= _period_us) {
        sleep_us = wait_us;
        _next_sample_us += _period_us;
        return true;
    }
    const uint32_t late_us = now_us - _next_sample_us;
    // With a period of 2500 us the limit is 312 us: 300 us late keeps the old grid, 312 us starts
    // a new one.
    if (late_us >= (_period_us >> 3)) {
        _next_sample_us = now_us + _period_us;
    } else {
        _next_sample_us += _period_us;
    }
    return false;
}

void SampleClock::sample_arrived(uint32_t now_us)
{
    _delta_time_s = float(now_us - _last_sample_us) * 1.0e-6f;
    _last_sample_us = now_us;
}
