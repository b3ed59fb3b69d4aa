/*
 * A hand-driven clock counts microseconds and truncates to milliseconds only when read, so
 * part-millisecond steps add up.
 */
#include "tests/core/filter/test_clock.h"

namespace {
uint64_t clock_us;
}

void test_clock::set_us(uint64_t now_us) { clock_us = now_us; }
void test_clock::advance_us(uint64_t step_us) { clock_us += step_us; }

namespace NV_HAL {
uint32_t millis() { return uint32_t(clock_us / 1000); }
}  // namespace NV_HAL
