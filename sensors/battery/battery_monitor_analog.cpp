/*
 * Measures a pack on the analog inputs and writes its voltage, and with the current-sensing type
 * also its current and consumption, into the instance's state. The constructor sets the parameter
 * defaults and looks up one analog source per pin. Each read then selects the pins again, scales
 * the averaged input volts and integrates the current over the time since the previous read. A
 * missing source or a refused pin in use shows up as an unhealthy instance.
 */
#include "sensors/battery/battery_monitor_analog.h"

#include "board/hal/system.h"
#include "board/hal/hal.h"

namespace {

// The board's analog inputs of the first two packs.
constexpr int8_t VOLT_PIN_DEFAULT = 10;
constexpr int8_t CURR_PIN_DEFAULT = 15;
constexpr int8_t BATT2_VOLT_PIN_DEFAULT = 12;
constexpr int8_t BATT2_CURR_PIN_DEFAULT = 11;

NV_HAL::AnalogSource *analog_channel(int8_t pin)
{
    return hal.analogin != nullptr ? hal.analogin->channel(pin) : nullptr;
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BattMonitor_Analog::var_info[] = {
    PARAM_ROW("VOLT_PIN", 1, NV_BattMonitor_Analog, _volt_pin, VOLT_PIN_DEFAULT),
    PARAM_ROW("CURR_PIN", 2, NV_BattMonitor_Analog, _curr_pin, CURR_PIN_DEFAULT),
    PARAM_ROW("VOLT_MULT", 3, NV_BattMonitor_Analog, _volt_multiplier, 1.0f),
    PARAM_ROW("AMP_PERVLT", 4, NV_BattMonitor_Analog, _curr_amp_per_volt, 1.0f),
    PARAM_ROW("AMP_OFFSET", 5, NV_BattMonitor_Analog, _curr_amp_offset, 0.0f),
    PARAM_ROW("VLT_OFFSET", 6, NV_BattMonitor_Analog, _volt_offset, 0.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BattMonitor_Analog::NV_BattMonitor_Analog(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                             NV_BattMonitor_Params &params)
    : NV_BattMonitor_Backend(mon, mon_state, params)
{
    NV_Param::setup_object_defaults(this, var_info);
    // Instance 1 gets its own pins; the other instances share the first pack's defaults. This has
    // to come after the general defaults and before the sources are looked up by pin number.
    if (mon_state.instance == 1) {
        _volt_pin.set_default(BATT2_VOLT_PIN_DEFAULT);
        _curr_pin.set_default(BATT2_CURR_PIN_DEFAULT);
    }
    _state.var_info = var_info;
    _volt_pin_analog_source = analog_channel(_volt_pin.get());
    _curr_pin_analog_source = analog_channel(_curr_pin.get());
}

bool NV_BattMonitor_Analog::has_current() const
{
    return NV_BattMonitor::Type(_params._type.get()) == NV_BattMonitor::Type::ANALOG_VOLTAGE_AND_CURRENT;
}

// A source that refuses its pin keeps measuring the old one: the value is still
// published, but the instance reads as unhealthy.
bool NV_BattMonitor_Analog::read_voltage()
{
    NV_HAL::AnalogSource *source = _volt_pin_analog_source;
    if (source == nullptr) {
        return false;
    }
    const bool pin_ok = source->set_pin(uint8_t(_volt_pin.get()));
    // The offset is in input volts, so it comes off before scaling: 1.3 V at the input, an offset
    // of 0.1 V and a multiplier of 10 give 12 V.
    _state.voltage = (source->voltage_average() - _volt_offset.get()) * _volt_multiplier.get();
    return pin_ok;
}

bool NV_BattMonitor_Analog::read_current_input(float &input_volts)
{
    NV_HAL::AnalogSource *source = _curr_pin_analog_source;
    if (source == nullptr) {
        return false;
    }
    const bool pin_ok = source->set_pin(uint8_t(_curr_pin.get()));
    input_volts = source->voltage_average();
    return pin_ok;
}

void NV_BattMonitor_Analog::read()
{
    _state.healthy = read_voltage();
    if (!has_current()) {
        return;
    }
    const uint32_t now = uint32_t(NV_HAL::micros64());
    const uint32_t dt_us = now - _state.last_time_micros;
    float input_volts = 0.0f;
    // The read stands left of && so that the current is still measured when the voltage pin has
    // failed.
    _state.healthy = read_current_input(input_volts) && _state.healthy;
    _state.current_amps = (input_volts - _curr_amp_offset.get()) * _curr_amp_per_volt.get();
    // Has to run before the time stamp moves on, because a stamp of 0 marks the first read, which
    // has no interval to integrate.
    update_consumed(_state, dt_us);
    _state.last_time_micros = now;
}
