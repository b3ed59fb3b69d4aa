#pragma once

#include <stdint.h>

#include "board/hal/analog_in.h"
#include "board/hal/gpio.h"
#include "core/param/param.h"

// The receiver's signal strength as one value from 0 (no signal) to 1 (full signal),
// taken from the source RSSI_TYPE chooses: a voltage on an analog pin, an RC channel's
// pulse, the RC receiver protocol, the pulse width on a GPIO pin, or the telemetry
// radio's own report. It also passes on the receiver protocol's link quality.
class NV_RSSI {
public:
    enum class RssiType : int8_t {
        TYPE_DISABLED = 0,
        ANALOG_PIN = 1,
        RC_CHANNEL_VALUE = 2,
        RECEIVER = 3,
        PWM_PIN = 4,
        TELEMETRY_RADIO_RSSI = 5,
    };

    // A second one stops the system.
    NV_RSSI();
    NV_RSSI(const NV_RSSI &) = delete;
    NV_RSSI &operator=(const NV_RSSI &) = delete;

    static NV_RSSI *get_singleton() { return _singleton; }

    // Takes an analog source with no pin yet.
    void init();

    bool enabled() const { return rssi_type.get() != int8_t(RssiType::TYPE_DISABLED); }
    // 0..1 from the chosen source; 0 without one.
    float read_receiver_rssi();
    // The receiver protocol's link quality (type 3), else -1.
    float read_receiver_link_quality();

    // `value` between `low` (0) and `high` (1), either way round; 0 when the ends meet.
    static float scale_and_constrain_float_rssi(float value, float low, float high);

    static const NV_Param::GroupInfo var_info[];

private:
    // The PWM source's last reading stays this long after its pulses stop.
    static constexpr uint32_t PWM_HOLD_MS = 1000;

    float read_pin_rssi();
    float read_channel_rssi();
    float read_pwm_pin_rssi();

    NV_Int8 rssi_type;
    NV_Int8 rssi_analog_pin;
    NV_Float rssi_analog_pin_range_low;
    NV_Float rssi_analog_pin_range_high;
    NV_Int8 rssi_channel;
    NV_Int16 rssi_channel_low_pwm_value;
    NV_Int16 rssi_channel_high_pwm_value;

    NV_HAL::AnalogSource *rssi_analog_source = nullptr;
    NV_HAL::PWMSource pwm_source;
    struct {
        float last_rssi;
        uint32_t last_reading_ms;
    } pwm_state{};

    static NV_RSSI *_singleton;
};

namespace NV {
NV_RSSI *rssi();
}
