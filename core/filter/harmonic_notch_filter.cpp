/*
 * Runs samples through a chain of notches placed on the harmonics of one or more frequencies.
 * allocate_filters() must come first, then init(), which derives the A, Q and spread shared by the
 * whole bank; until init() succeeds, update() does nothing and apply() returns its input. Each
 * update() recounts the enabled notches from zero and retunes the slots from the front, and
 * apply() runs just those. The several-frequency update() can also enlarge the bank.
 */
#include "core/filter/harmonic_notch_filter.h"

#include <stdio.h>

#include <new>

namespace {
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t MAX_COMPOSITE_NOTCHES = 3;
constexpr uint8_t MAX_HARMONICS = 16;
// Notches stay below this share of the sample rate, clear of the Nyquist frequency.
constexpr float NYQUIST_MARGIN = 0.48f;
// The centre stays above this share of the bandwidth so the notch does not reach 0 Hz.
constexpr float MIN_CENTER_TO_BANDWIDTH = 0.52f;
// Composite notches lie bandwidth / (32 x centre) either side of the harmonic.
constexpr float SPREAD_DIVISOR = 32.0f;

NotchTextSender text_sender;
}  // namespace

void set_notch_text_sender(NotchTextSender sender)
{
    text_sender = sender;
}

template <typename T>
HarmonicNotchFilter<T>::~HarmonicNotchFilter()
{
    delete[] filters;
}

template <typename T>
void HarmonicNotchFilter<T>::allocate_filters(uint8_t num_sources, uint32_t harmonics_mask,
                                              uint8_t composite)
{
    composite_notches = composite < MAX_COMPOSITE_NOTCHES ? composite : MAX_COMPOSITE_NOTCHES;
    harmonics = harmonics_mask;
    num_harmonics = uint8_t(__builtin_popcount(harmonics_mask));

    // The old bank is released before the new one is requested, so its notch histories are lost.
    // On failure the null pointer makes init() return early and the zero count keeps update() from
    // placing notches.
    delete[] filters;
    num_enabled_filters = 0;
    const uint16_t count = uint16_t(num_sources * composite_notches * num_harmonics);
    filters = new (std::nothrow) NotchFilter<T>[count];
    if (filters == nullptr) {
        num_filters = 0;
        if (text_sender != nullptr) {
            char text[64];
            snprintf(text, sizeof(text), "Failed to allocate %u bytes for notch filter",
                     unsigned(count * sizeof(NotchFilter<T>)));
            text_sender(SEVERITY_ERROR, text);
        }
        return;
    }
    num_filters = count;
}

template <typename T>
void HarmonicNotchFilter<T>::expand_filter_count(uint16_t total_notches)
{
    if (alloc_has_failed || total_notches <= num_filters) {
        return;
    }
    // The new bank is obtained before the old one is deleted, so a failed allocation leaves the
    // current notches running.
    NotchFilter<T> *grown = new (std::nothrow) NotchFilter<T>[total_notches];
    if (grown == nullptr) {
        alloc_has_failed = true;
        return;
    }
    for (uint16_t i = 0; i < num_filters; i++) {
        // Copying whole notches carries over their coefficients and sample histories, so filtering
        // continues without a restart.
        grown[i] = filters[i];
    }
    delete[] filters;
    filters = grown;
    num_filters = total_notches;
}

template <typename T>
void HarmonicNotchFilter<T>::init(float sample_freq, float center_freq_hz, float bandwidth_hz,
                                  float attenuation_dB)
{
    // the comparison is also false for NaN
    if (filters == nullptr || !(sample_freq >= FLT_EPSILON)) {
        return;
    }
    sample_freq_hz = sample_freq;
    // With a 40 Hz bandwidth the floor is 20.8 Hz, just above the half bandwidth (20 Hz) that
    // calculate_A_and_Q() must exceed to give a nonzero Q.
    center_freq_hz = constrain_float(center_freq_hz, MIN_CENTER_TO_BANDWIDTH * bandwidth_hz,
                                     NYQUIST_MARGIN * sample_freq);
    // A relative spread, so it scales with each harmonic: 40 Hz at an 80 Hz centre gives 0.015625,
    // which puts the side notches at 78.75 and 81.25 Hz, and at 157.5 and 162.5 Hz for the second
    // harmonic.
    notch_spread = bandwidth_hz / (SPREAD_DIVISOR * center_freq_hz);
    // The bandwidth is split among the composite notches, since together they cover the stop band.
    NotchFilter<T>::calculate_A_and_Q(center_freq_hz, bandwidth_hz / float(composite_notches),
                                      attenuation_dB, A, Q);
    // Must be set before update(), which otherwise returns without placing a notch.
    initialised = true;
    update(center_freq_hz);
}

template <typename T>
void HarmonicNotchFilter<T>::update(float center_freq_hz)
{
    if (!initialised) {
        return;
    }
    const float limit_hz = NYQUIST_MARGIN * sample_freq_hz;
    center_freq_hz = constrain_float(center_freq_hz, 0.0f, limit_hz);
    num_enabled_filters = 0;
    for (uint8_t n = 1; n <= MAX_HARMONICS && num_enabled_filters < num_filters; n++) {
        // Bit n - 1 selects harmonic n, so a mask of 3 gives the fundamental and the second
        // harmonic.
        if (harmonics & (1U << (n - 1))) {
            place_notches(float(n) * center_freq_hz, limit_hz);
        }
    }
}

template <typename T>
void HarmonicNotchFilter<T>::update(uint8_t num_centers, const float center_freq_hz[])
{
    if (!initialised) {
        return;
    }
    const uint32_t needed = uint32_t(num_centers) * num_harmonics * composite_notches;
    if (needed > num_filters) {
        expand_filter_count(uint16_t(needed));
    }
    const float limit_hz = NYQUIST_MARGIN * sample_freq_hz;
    num_enabled_filters = 0;
    // With no centres this is 0, so the loop body and its divisions by num_centers are never
    // reached.
    const uint16_t steps = uint16_t(num_centers * MAX_HARMONICS);
    for (uint16_t i = 0; i < steps && num_enabled_filters < num_filters; i++) {
        // With two centres, i = 0 to 3 gives source 0 then 1 for harmonic 1, then the same for
        // harmonic 2. If the bank is too small, the higher harmonics are the ones left out.
        const uint8_t source = uint8_t(i % num_centers);
        const uint8_t n = uint8_t(i / num_centers + 1);
        if (harmonics & (1U << (n - 1))) {
            place_notches(constrain_float(center_freq_hz[source] * float(n), 0.0f, limit_hz),
                          limit_hz);
        }
    }
}

template <typename T>
void HarmonicNotchFilter<T>::place_notches(float harmonic_freq_hz, float limit_hz)
{
    // A double has only the two side notches; a single has only the middle one, and a triple has
    // all three.
    if (composite_notches != 2) {
        enable_notch(harmonic_freq_hz, limit_hz);
    }
    if (composite_notches == 2 || composite_notches == 3) {
        enable_notch(harmonic_freq_hz * (1.0f - notch_spread), limit_hz);
        enable_notch(harmonic_freq_hz * (1.0f + notch_spread), limit_hz);
    }
}

// A harmonic may add up to three notches; each one is checked against the bank so a
// bank that could not grow is never overrun.
template <typename T>
void HarmonicNotchFilter<T>::enable_notch(float freq_hz, float limit_hz)
{
    if (freq_hz < limit_hz && num_enabled_filters < num_filters) {
        // The slot counts as enabled even when the notch rejects the settings; it then passes
        // samples through.
        filters[num_enabled_filters].init_with_A_and_Q(sample_freq_hz, freq_hz, A, Q);
        num_enabled_filters++;
    }
}

template <typename T>
T HarmonicNotchFilter<T>::apply(const T &sample)
{
    if (!initialised) {
        return sample;
    }
    T output = sample;
    for (uint16_t i = 0; i < num_enabled_filters; i++) {
        output = filters[i].apply(output);
    }
    return output;
}

template <typename T>
void HarmonicNotchFilter<T>::reset()
{
    if (!initialised) {
        return;
    }
    // Covers the disabled slots too, so a notch enabled later does not resume from old history.
    for (uint16_t i = 0; i < num_filters; i++) {
        filters[i].reset();
    }
}

template class HarmonicNotchFilter<Vector3f>;
