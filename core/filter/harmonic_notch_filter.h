#pragma once

#include <stdint.h>

#include "core/filter/notch_filter.h"

// Where the harmonic notch's operator texts go (severity as in the ground-station
// protocol). The ground-station library installs its sender at start-up; until then
// the texts are dropped.
using NotchTextSender = void (*)(uint8_t severity, const char *text);
void set_notch_text_sender(NotchTextSender sender);

// A bank of notch filters on the harmonics of one or more tracked frequencies (such as
// the motor rotation rate). Each harmonic gets a single notch, or a double or triple
// composite notch spread around it for a wider stop band. Notches at or above
// 0.48 x the sample rate are left out.
template <typename T>
class HarmonicNotchFilter {
public:
    HarmonicNotchFilter() = default;
    ~HarmonicNotchFilter();
    HarmonicNotchFilter(const HarmonicNotchFilter &) = delete;
    HarmonicNotchFilter &operator=(const HarmonicNotchFilter &) = delete;

    // Room for num_sources x composite_notches (1-3) x the harmonics in the mask
    // (bit n = harmonic n + 1). A failure is reported to the ground station and leaves
    // no notches.
    void allocate_filters(uint8_t num_sources, uint32_t harmonics, uint8_t composite_notches);
    // Grows the bank to total_notches, keeping the existing notches; after one failure
    // it stays as it is.
    void expand_filter_count(uint16_t total_notches);

    // Nothing without a bank or without a positive sample rate. The centre is held
    // between 0.52 x the bandwidth and 0.48 x the sample rate.
    void init(float sample_freq_hz, float center_freq_hz, float bandwidth_hz,
              float attenuation_dB);
    // Retunes on the harmonics of one frequency.
    void update(float center_freq_hz);
    // Retunes on the harmonics of several frequencies, growing the bank when needed;
    // the notches go source by source within each harmonic.
    void update(uint8_t num_centers, const float center_freq_hz[]);

    T apply(const T &sample);
    void reset();

    uint16_t num_notches_allocated() const { return num_filters; }
    uint16_t num_notches_enabled() const { return num_enabled_filters; }
    // Centre of the i-th enabled notch (i below num_notches_enabled()).
    float notch_center_freq_hz(uint16_t i) const { return filters[i].center_freq_hz(); }

private:
    void place_notches(float harmonic_freq_hz, float limit_hz);
    void enable_notch(float freq_hz, float limit_hz);

    NotchFilter<T> *filters = nullptr;
    float sample_freq_hz = 0.0f;
    float notch_spread = 0.0f;
    float A = 0.0f;
    float Q = 0.0f;
    uint32_t harmonics = 0;
    uint8_t composite_notches = 0;
    uint16_t num_filters = 0;
    uint16_t num_enabled_filters = 0;
    uint8_t num_harmonics = 0;
    bool initialised = false;
    bool alloc_has_failed = false;
};

extern template class HarmonicNotchFilter<Vector3f>;
