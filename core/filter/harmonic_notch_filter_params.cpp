#include "core/filter/harmonic_notch_filter_params.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo HarmonicNotchFilterParams::var_info[] = {
    // Whether the bank runs; its other settings show only when it does.
    PARAM_ROW_FLAGS("ENABLE", 1, HarmonicNotchFilterParams, enable, DEFAULT_ENABLE, NV_Param::FLAG_ENABLE),
    // Centre frequency of the fundamental, Hz.
    PARAM_ROW("FREQ", 2, HarmonicNotchFilterParams, center_freq, DEFAULT_FREQ_HZ),
    // Bandwidth of the fundamental's notch, Hz.
    PARAM_ROW("BW", 3, HarmonicNotchFilterParams, bandwidth, DEFAULT_BANDWIDTH_HZ),
    // Attenuation at the centre, dB.
    PARAM_ROW("ATT", 4, HarmonicNotchFilterParams, attenuation, DEFAULT_ATTENUATION_DB),
    // Harmonics notched: bit n is harmonic n + 1.
    PARAM_ROW("HMNCS", 5, HarmonicNotchFilterParams, harmonic_mask, DEFAULT_HARMONICS),
    // Reference value of the tracking source.
    PARAM_ROW("REF", 6, HarmonicNotchFilterParams, reference_value, DEFAULT_REFERENCE),
    // What the centre frequency tracks.
    PARAM_ROW("MODE", 7, HarmonicNotchFilterParams, mode, DEFAULT_TRACKING_MODE),
    // Option bits.
    PARAM_ROW("OPTS", 8, HarmonicNotchFilterParams, option_bits, DEFAULT_OPTIONS),
    // Ratio applied to the tracked frequency.
    PARAM_ROW("FM_RAT", 9, HarmonicNotchFilterParams, frequency_ratio, DEFAULT_FREQ_RATIO),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

HarmonicNotchFilterParams::HarmonicNotchFilterParams()
{
    NV_Param::setup_object_defaults(this, var_info);
}

void HarmonicNotchFilterParams::init()
{
    harmonic_mask._convert_parameter_width(nv_var_type::INT8, 1.0f, true);
}
