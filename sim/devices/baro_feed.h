// What a barometer chip model measures: the pressure and temperature at a board time.
#pragma once

#include <stdint.h>

#include <functional>

#include "sim/world/sensor_params.h"

namespace sim::devices {

// The reading at the board clock's `clock_us`; false when there is nothing to measure.
using BaroFeed = std::function<bool(uint64_t clock_us, world::BaroSample &sample)>;

// The root of a function that rises with its argument over the integers lo..hi, found by
// halving: the last integer whose value is at most `target` (lo when none is).
template <typename F>
int64_t last_at_most(F value, double target, int64_t lo, int64_t hi)
{
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (value(mid) <= target) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

}  // namespace sim::devices
