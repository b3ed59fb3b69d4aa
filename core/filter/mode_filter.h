#pragma once

#include "core/filter/filter_with_buffer.h"

// Rank filter over the last N samples, kept sorted, that rejects outliers: once full it
// returns the sample at a chosen rank (N / 2 gives the median). Each new sample pushes
// out the largest and the smallest held sample in turn.
template <typename T, uint8_t FILTER_SIZE>
class ModeFilter : protected FilterWithBuffer<T, FILTER_SIZE> {
public:
    // A rank beyond the buffer becomes the middle one.
    explicit ModeFilter(uint8_t return_element);

    T apply(T sample);
    T get() const { return output; }

private:
    void insert_from_top(T sample);
    void insert_from_bottom(T sample);

    uint8_t return_element;
    T output{};
    bool drop_high_sample = true;
};

extern template class ModeFilter<float, 5>;
