#pragma once

#include <stdint.h>

// The millisecond clock the slew limiter reads, driven by the test.
namespace test_clock {
void set_us(uint64_t now_us);
void advance_us(uint64_t step_us);
}  // namespace test_clock
