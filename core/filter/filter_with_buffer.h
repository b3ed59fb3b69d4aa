#pragma once

#include <stdint.h>

// The last N samples in a ring; the write index points at the oldest sample once the
// ring is full.
template <typename T, uint8_t N>
class FilterWithBuffer {
public:
    T apply(T sample)
    {
        samples[sample_index] = sample;
        sample_index = uint8_t((sample_index + 1) % N);
        return sample;
    }

    void reset()
    {
        for (T &s : samples) {
            s = T{};
        }
        sample_index = 0;
    }

protected:
    T samples[N] = {};
    uint8_t sample_index = 0;
};
