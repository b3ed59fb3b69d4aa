#include "core/filter/mode_filter.h"

// The buffer's write index counts the samples held; the samples sit sorted, smallest
// first.

template <typename T, uint8_t FILTER_SIZE>
ModeFilter<T, FILTER_SIZE>::ModeFilter(uint8_t element)
    : return_element(element < FILTER_SIZE ? element : uint8_t(FILTER_SIZE / 2))
{
}

template <typename T, uint8_t FILTER_SIZE>
T ModeFilter<T, FILTER_SIZE>::apply(T sample)
{
    if (this->sample_index < FILTER_SIZE) {
        insert_from_top(sample);
        this->sample_index++;
    } else if (drop_high_sample) {
        insert_from_top(sample);
    } else {
        insert_from_bottom(sample);
    }
    drop_high_sample = !drop_high_sample;

    if (this->sample_index < FILTER_SIZE) {
        output = this->samples[this->sample_index / 2];
    } else {
        output = this->samples[return_element];
    }
    return output;
}

// Starts at the first free slot, or over the largest sample when full, and shifts
// larger samples up.
template <typename T, uint8_t FILTER_SIZE>
void ModeFilter<T, FILTER_SIZE>::insert_from_top(T sample)
{
    uint8_t i = this->sample_index < FILTER_SIZE ? this->sample_index : uint8_t(FILTER_SIZE - 1);
    while (i > 0 && this->samples[i - 1] > sample) {
        this->samples[i] = this->samples[i - 1];
        i--;
    }
    this->samples[i] = sample;
}

// Starts over the smallest sample and shifts smaller samples down.
template <typename T, uint8_t FILTER_SIZE>
void ModeFilter<T, FILTER_SIZE>::insert_from_bottom(T sample)
{
    uint8_t i = 0;
    while (i < FILTER_SIZE - 1 && this->samples[i + 1] < sample) {
        this->samples[i] = this->samples[i + 1];
        i++;
    }
    this->samples[i] = sample;
}

template class ModeFilter<float, 5>;
