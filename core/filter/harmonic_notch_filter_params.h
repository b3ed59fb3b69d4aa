#pragma once

#include <stdint.h>

#include "core/param/param.h"

// The settings of one harmonic notch bank: the parameter group its owner (the inertial
// sensors) places under its own prefix.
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

    static const NV_Param::GroupInfo var_info[];

    HarmonicNotchFilterParams();

    // Once loaded: a harmonics mask stored by an older layout as 8 bits is widened to 32
    // bits as a bit pattern, so harmonics above the eighth are not lost to sign extension.
    void init();

    // A run-time default of the harmonics mask: it applies unless the mask was stored.
    void set_default_harmonics(int32_t harmonics) { harmonic_mask.set_default(harmonics); }

    bool enabled() const { return enable.get() != 0; }
    float center_freq_hz() const { return center_freq.get(); }
    float bandwidth_hz() const { return bandwidth.get(); }
    float attenuation_dB() const { return attenuation.get(); }
    uint32_t harmonics() const { return uint32_t(harmonic_mask.get()); }
    float reference() const { return reference_value.get(); }
    uint8_t tracking_mode() const { return uint8_t(mode.get()); }
    uint16_t options() const { return uint16_t(option_bits.get()); }
    float freq_ratio() const { return frequency_ratio.get(); }

private:
    NV_Int8 enable;
    NV_Float center_freq;
    NV_Float bandwidth;
    NV_Float attenuation;
    NV_Int32 harmonic_mask;
    NV_Float reference_value;
    NV_Int8 mode;
    NV_Int16 option_bits;
    NV_Float frequency_ratio;
};
