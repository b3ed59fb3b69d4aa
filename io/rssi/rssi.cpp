/*
 * Turns the chosen source's reading into a signal strength from 0 to 1. Each read looks at the
 * type setting afresh and goes to that source's reader, so a changed setting counts from the next
 * call. Voltages and pulse widths share one scaling function, while the receiver protocol has a
 * fixed scale. The analog source needs init() first; until then it reads 0.
 */
#include "io/rssi/rssi.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"
#include "io/rc_channel/rc_channels.h"

NV_RSSI *NV_RSSI::_singleton;

namespace {

// The analog input's "no pin".
constexpr int16_t ANALOG_NO_PIN = 255;
// The receiver protocol's full scale.
constexpr float RECEIVER_RSSI_FULL = 255.0f;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RSSI::var_info[] = {
    // 0 none, 1 analog pin, 2 RC channel, 3 receiver protocol, 4 PWM pin, 5 telemetry radio.
    PARAM_ROW_FLAGS("TYPE", 0, NV_RSSI, rssi_type, 0, NV_Param::FLAG_ENABLE),
    // The pin of types 1 and 4.
    PARAM_ROW("ANA_PIN", 1, NV_RSSI, rssi_analog_pin, -1),
    // Volts at no signal and at full signal (type 1); either may be the higher.
    PARAM_ROW("PIN_LOW", 2, NV_RSSI, rssi_analog_pin_range_low, 0.0f),
    PARAM_ROW("PIN_HIGH", 3, NV_RSSI, rssi_analog_pin_range_high, 5.0f),
    // The RC channel carrying the signal strength, 1-based (type 2).
    PARAM_ROW("CHANNEL", 4, NV_RSSI, rssi_channel, 0),
    // Pulse widths in us at no signal and at full signal (types 2 and 4).
    PARAM_ROW("CHAN_LOW", 5, NV_RSSI, rssi_channel_low_pwm_value, 1000),
    PARAM_ROW("CHAN_HIGH", 6, NV_RSSI, rssi_channel_high_pwm_value, 2000),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RSSI::NV_RSSI()
{
    // Checked before the pointer is replaced, so the first object stays the registered one.
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many RSSI sensors");
    }
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

NV_RSSI *NV::rssi()
{
    return NV_RSSI::get_singleton();
}

void NV_RSSI::init()
{
    // Only the source is taken here; read_pin_rssi() gives it the configured pin.
    rssi_analog_source = hal.analogin->channel(ANALOG_NO_PIN);
}

float NV_RSSI::read_receiver_rssi()
{
    switch (RssiType(rssi_type.get())) {
    case RssiType::ANALOG_PIN:
        return read_pin_rssi();
    case RssiType::RC_CHANNEL_VALUE:
        return read_channel_rssi();
    case RssiType::RECEIVER: {
        const int16_t rssi = RC_Channels::get_receiver_rssi();
        // A negative value counts as no signal; otherwise 51 gives 51 / 255 = 0.2.
        return rssi < 0 ? 0.0f : float(rssi) * (1.0f / RECEIVER_RSSI_FULL);
    }
    case RssiType::PWM_PIN:
        return read_pwm_pin_rssi();
    case RssiType::TELEMETRY_RADIO_RSSI:
        // Passed on without scaling or limiting here.
        return GCS_MAVLINK::telemetry_radio_rssi();
    default:
        return 0.0f;
    }
}

float NV_RSSI::read_receiver_link_quality()
{
    if (RssiType(rssi_type.get()) != RssiType::RECEIVER) {
        return -1.0f;
    }
    return float(RC_Channels::get_receiver_link_quality());
}

float NV_RSSI::read_pin_rssi()
{
    // The pin is set on each read, so a new ANA_PIN needs no restart. The cast turns the default
    // -1 into 255, the analog input's "no pin".
    if (rssi_analog_source == nullptr || !rssi_analog_source->set_pin(uint8_t(rssi_analog_pin.get()))) {
        return 0.0f;
    }
    return scale_and_constrain_float_rssi(rssi_analog_source->voltage_average(), rssi_analog_pin_range_low.get(),
                                          rssi_analog_pin_range_high.get());
}

float NV_RSSI::read_channel_rssi()
{
    RC_Channels *channels = RC_Channels::get_singleton();
    // The setting counts channels from 1 and the lookup from 0, so 8 asks for index 7.
    RC_Channel *c = channels != nullptr ? channels->channel(uint8_t(rssi_channel.get() - 1)) : nullptr;
    if (c == nullptr) {
        return 0.0f;
    }
    return scale_and_constrain_float_rssi(float(c->get_radio_in()), float(rssi_channel_low_pwm_value.get()),
                                          float(rssi_channel_high_pwm_value.get()));
}

float NV_RSSI::read_pwm_pin_rssi()
{
    if (!pwm_source.set_pin(rssi_analog_pin.get(), "RSSI")) {
        return 0.0f;
    }
    const uint32_t now = NV_HAL::millis();
    const uint16_t pulse = pwm_source.get_pwm_us();
    // A width of 0 means no pulse to use: the last result is held until more than PWM_HOLD_MS has
    // passed, so a short gap does not read as a lost signal.
    if (pulse != 0) {
        pwm_state.last_rssi = scale_and_constrain_float_rssi(float(pulse), float(rssi_channel_low_pwm_value.get()),
                                                             float(rssi_channel_high_pwm_value.get()));
        pwm_state.last_reading_ms = now;
    } else if (now - pwm_state.last_reading_ms > PWM_HOLD_MS) {
        pwm_state.last_rssi = 0.0f;
    }
    return pwm_state.last_rssi;
}

float NV_RSSI::scale_and_constrain_float_rssi(float value, float low, float high)
{
    const float range = fabsf(high - low);
    // Equal ends would make the division below divide by zero.
    if (range < FLT_EPSILON) {
        return 0.0f;
    }
    float lower = low;
    if (high < low) {
        // Inverted: the distance from the no-signal end, counted from the other end.
        value = high + fabsf(constrain_float(value, high, low) - low);
        lower = high;
    } else {
        // Limited before scaling, so 2100 on a 1000 to 2000 range counts as 2000 and gives 1.
        value = constrain_float(value, low, high);
    }
    return constrain_float((value - lower) / range, 0.0f, 1.0f);
}
