// The harmonic notch sets of the front end.
#include <float.h>

#include "sensors/inertial_sensor/inertial_sensor.h"

// With both options set the double notch wins, because it is tested first; with neither set the
// count is 1, so it is never 0.
uint8_t NV_InertialSensor::HarmonicNotch::composite_notches() const
{
    if (has_option(DOUBLE_NOTCH)) {
        return 2;
    }
    return has_option(TRIPLE_NOTCH) ? 3 : 1;
}

void NV_InertialSensor::HarmonicNotch::update_freq_hz(float freq_hz)
{
    // A zero, negative or NaN frequency fails this test and leaves the previous centre in slot 0,
    // while the count still becomes 1, so update_params carries on with the old centre.
    if (freq_hz >= FLT_EPSILON) {
        calculated_freq_hz[0] = freq_hz;
    }
    num_calculated_freqs = 1;
}

void NV_InertialSensor::HarmonicNotch::update_frequencies_hz(uint8_t count, const float *freq_hz)
{
    if (count > MAX_NOTCH_FREQUENCIES) {
        count = MAX_NOTCH_FREQUENCIES;
    }
    for (uint8_t k = 0; k < count; k++) {
        // A rejected entry keeps what slot k held before; the later entries do not move down, so
        // each index stays with its source.
        if (freq_hz[k] >= FLT_EPSILON) {
            calculated_freq_hz[k] = freq_hz[k];
        }
    }
    // A count of 0 is stored too; update_params then takes its single-frequency branch with slot
    // 0.
    num_calculated_freqs = count;
}

// A changed bandwidth or attenuation, the converging gyro rate of the first 30 s, or a
// new fixed frequency re-initialise the filter; a tracking set is retuned otherwise.
void NV_InertialSensor::HarmonicNotch::update_params(uint8_t instance, bool converging, float gyro_rate_hz)
{
    const float freq_hz = calculated_freq_hz[0];
    const float bandwidth_hz = params.bandwidth_hz();
    const float attenuation_dB = params.attenuation_dB();
    const bool fixed = params.tracking_mode() == 0;
    if (!is_equal(bandwidth_hz, last_bandwidth_hz[instance]) ||
        !is_equal(attenuation_dB, last_attenuation_dB[instance]) || converging ||
        (fixed && !is_equal(freq_hz, last_center_freq_hz[instance]))) {
        filter[instance].init(gyro_rate_hz, freq_hz, bandwidth_hz, attenuation_dB);
        last_center_freq_hz[instance] = freq_hz;
        last_bandwidth_hz[instance] = bandwidth_hz;
        last_attenuation_dB[instance] = attenuation_dB;
    } else if (!fixed) {
        if (num_calculated_freqs > 1) {
            filter[instance].update(num_calculated_freqs, calculated_freq_hz);
        } else {
            filter[instance].update(freq_hz);
        }
        // Kept current while tracking as well, so that a switch to the fixed mode compares against
        // the centre last applied.
        last_center_freq_hz[instance] = freq_hz;
    }
}
