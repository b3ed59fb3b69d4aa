// An instance's reading as its backend reports it, for the rangefinder tests.
#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rangefinder/rangefinder_backend.h"

namespace rangefinder_test {

struct Reading {
    RangeFinder::Status status;
    float distance_m;
    uint32_t last_reading_ms;
    int8_t quality;
    uint8_t valid_count;
};

// All zero without a backend.
inline Reading reading(uint8_t instance = 0)
{
    const NV_RangeFinder_Backend *b = NV::rangefinder()->get_backend(instance);
    if (b == nullptr) {
        return Reading{};
    }
    return Reading{b->status(), b->distance(), b->last_reading_ms(), b->signal_quality_pct(), b->range_valid_count()};
}

}  // namespace rangefinder_test
