#pragma once

#include "core/filter/filter_with_buffer.h"

// Slope of a time-stamped signal, by a seven-point central difference over the last
// seven samples, in sample units per timestamp unit.
template <typename T, uint8_t FILTER_SIZE>
class DerivativeFilter : protected FilterWithBuffer<T, FILTER_SIZE> {
    static_assert(FILTER_SIZE == 7, "the slope is a seven-point formula");

public:
    // A sample with the same timestamp as the newest one is ignored.
    void update(T sample, uint32_t timestamp);

    // The slope of the last seven samples, computed once per new sample; 0 until seven
    // samples have been stored since construction or reset(), and 0 for a NaN or
    // infinite result.
    float slope();

    // Forgets the samples; the last slope stays until a new one can be computed.
    void reset();

private:
    using Buffer = FilterWithBuffer<T, FILTER_SIZE>;

    // Sample and timestamp k places from the middle of the seven (-3 oldest, +3 newest).
    T sample_at(int8_t k) const;
    uint32_t timestamp_at(int8_t k) const;
    float central_difference(int8_t k) const;

    bool new_data = false;
    float last_slope = 0.0f;
    uint32_t timestamps[FILTER_SIZE] = {};
    // samples stored since construction or reset, up to FILTER_SIZE: the slope never
    // reads a slot that holds no sample
    uint8_t num_stored = 0;
};

extern template class DerivativeFilter<float, 7>;
