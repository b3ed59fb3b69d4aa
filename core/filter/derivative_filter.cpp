/*
 * Estimates the slope at the middle of a seven-sample window. update() writes samples and
 * timestamps into two rings that share one write index, and marks new data. slope() combines three
 * differences symmetric about the middle and caches the result until another sample is stored.
 */
#include "core/filter/derivative_filter.h"

#include <cmath>

template <typename T, uint8_t FILTER_SIZE>
void DerivativeFilter<T, FILTER_SIZE>::update(T sample, uint32_t timestamp)
{
    const uint8_t newest = uint8_t((this->sample_index + FILTER_SIZE - 1) % FILTER_SIZE);
    // The count check keeps a first sample from matching a zero or leftover timestamp.
    if (num_stored > 0 && timestamps[newest] == timestamp) {
        return;
    }
    // Must come before Buffer::apply(), which advances the shared index.
    timestamps[this->sample_index] = timestamp;
    Buffer::apply(sample);
    if (num_stored < FILTER_SIZE) {
        num_stored++;
    }
    new_data = true;
}

template <typename T, uint8_t FILTER_SIZE>
T DerivativeFilter<T, FILTER_SIZE>::sample_at(int8_t k) const
{
    // With the index at 2, k = -3 reads slot 2 (oldest) and k = 3 reads slot 8 % 7 = 1 (newest).
    return this->samples[(this->sample_index + FILTER_SIZE / 2 + k) % FILTER_SIZE];
}

template <typename T, uint8_t FILTER_SIZE>
uint32_t DerivativeFilter<T, FILTER_SIZE>::timestamp_at(int8_t k) const
{
    return timestamps[(this->sample_index + FILTER_SIZE / 2 + k) % FILTER_SIZE];
}

template <typename T, uint8_t FILTER_SIZE>
float DerivativeFilter<T, FILTER_SIZE>::central_difference(int8_t k) const
{
    // unsigned difference: a timestamp that wrapped still gives the true interval
    const uint32_t interval = timestamp_at(k) - timestamp_at(int8_t(-k));
    return (sample_at(k) - sample_at(int8_t(-k))) / float(interval);
}

template <typename T, uint8_t FILTER_SIZE>
float DerivativeFilter<T, FILTER_SIZE>::slope()
{
    if (!new_data) {
        return last_slope;
    }
    if (num_stored < FILTER_SIZE) {
        return 0.0f;
    }
    // The weights add up to 32, so a straight line yields its exact slope even with uneven
    // spacing.
    float result = (10.0f * central_difference(1) + 16.0f * central_difference(2) +
                    6.0f * central_difference(3)) /
                   32.0f;
    if (std::isnan(result) || std::isinf(result)) {
        result = 0.0f;
    }
    last_slope = result;
    new_data = false;
    return result;
}

template <typename T, uint8_t FILTER_SIZE>
void DerivativeFilter<T, FILTER_SIZE>::reset()
{
    Buffer::reset();
    num_stored = 0;
}

template class DerivativeFilter<float, 7>;
