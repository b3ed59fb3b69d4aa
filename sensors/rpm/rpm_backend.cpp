/*
 * Binds each RPM source to its slot in the front end and holds the two sources that derive a speed
 * from other subsystems. Their updates write speed, quality and time into the shared state record.
 * The outbound step reads that record back, so it has to follow the update to send the fresh
 * speed.
 */
#include "sensors/rpm/rpm_backend.h"

#include "board/hal/system.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

namespace {

// What the notch and the telemetry sources say of their quality.
constexpr float DERIVED_QUALITY = 0.5f;
// INS_HNTCH_MODE of a notch at its fixed frequency.
constexpr uint8_t NOTCH_MODE_FIXED = 0;

}  // namespace

NV_RPM_Backend::NV_RPM_Backend(NV_RPM &rpm, uint8_t instance)
    : _frontend(rpm), _state(rpm.state[instance]), _params(rpm._params[instance])
{
    _state.instance = instance;
}

void NV_RPM_Backend::update_esc_telem_outbound()
{
    const int8_t esc_index = _params.esc_telem_outbound_index.get();
    // RPMn_ESC_INDEX counts from 1, the store from 0: index 3 goes out as ESC 2, and 0 or below
    // sends nothing.
    if (esc_index > 0 && _frontend.healthy(_state.instance)) {
        NV_RPM::links().esc_update_rpm(uint8_t(esc_index - 1), _state.rate_rpm, 0.0f);
    }
}

void NV_RPM_HarmonicNotch::update()
{
    NV_InertialSensor *ins = NV::ins();
    if (ins == nullptr) {
        return;
    }
    for (uint8_t n = 0; n < NV_InertialSensor::NUM_HARMONIC_NOTCHES; n++) {
        const NV_InertialSensor::HarmonicNotch &notch = ins->harmonic_notch(n);
        if (!notch.enabled() || notch.params.tracking_mode() == NOTCH_MODE_FIXED) {
            continue;
        }
        // Hz to RPM: 50 Hz at scaling 1 gives 3000.
        _state.rate_rpm = notch.calculated_freq_hz[0] * 60.0f * _params.scaling.get();
        _state.signal_quality = DERIVED_QUALITY;
        _state.last_reading_ms = NV_HAL::millis();
    }
}

void NV_RPM_ESC_Telem::update()
{
    _state.rate_rpm = NV_RPM::links().esc_average_motor_rpm(uint32_t(_params.esc_mask.get())) * _params.scaling.get();
    _state.signal_quality = DERIVED_QUALITY;
    _state.last_reading_ms = NV_HAL::millis();
}
