#pragma once

#include <stdint.h>

// The settings of one harmonic notch bank, one member per entry of the bank's parameter
// group: ENABLE, FREQ, BW, ATT, HMNCS, REF, MODE, OPTS and FM_RAT. The group's parameter
// table, and the one-time widening of a harmonics mask stored as 8 bits to 32 bits, are
// added with the parameter system; until then each setting holds its default.
class HarmonicNotchFilterParams {
public:
    static constexpr int8_t DEFAULT_ENABLE = 0;
    static constexpr float DEFAULT_FREQ_HZ = 80.0f;
    static constexpr float DEFAULT_BANDWIDTH_HZ = 40.0f;
    static constexpr float DEFAULT_ATTENUATION_DB = 40.0f;
    // bit n = harmonic n + 1: the fundamental and the second harmonic
    static constexpr int32_t DEFAULT_HARMONICS = 3;
    static constexpr float DEFAULT_REFERENCE = 0.0f;
    static constexpr int8_t DEFAULT_TRACKING_MODE = 1;
    static constexpr int16_t DEFAULT_OPTIONS = 0;
    static constexpr float DEFAULT_FREQ_RATIO = 1.0f;

    bool enabled() const { return enable != 0; }
    float center_freq_hz() const { return center_freq; }
    float bandwidth_hz() const { return bandwidth; }
    float attenuation_dB() const { return attenuation; }
    uint32_t harmonics() const { return uint32_t(harmonic_mask); }
    float reference() const { return reference_value; }
    uint8_t tracking_mode() const { return uint8_t(mode); }
    uint16_t options() const { return uint16_t(option_bits); }
    float freq_ratio() const { return frequency_ratio; }

private:
    int8_t enable = DEFAULT_ENABLE;
    float center_freq = DEFAULT_FREQ_HZ;
    float bandwidth = DEFAULT_BANDWIDTH_HZ;
    float attenuation = DEFAULT_ATTENUATION_DB;
    int32_t harmonic_mask = DEFAULT_HARMONICS;
    float reference_value = DEFAULT_REFERENCE;
    int8_t mode = DEFAULT_TRACKING_MODE;
    int16_t option_bits = DEFAULT_OPTIONS;
    float frequency_ratio = DEFAULT_FREQ_RATIO;
};
