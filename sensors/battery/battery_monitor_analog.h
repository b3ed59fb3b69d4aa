#pragma once

#include "board/hal/analog_in.h"
#include "sensors/battery/battery_monitor_backend.h"

// A pack sensed on the board's analog inputs: its voltage through a divider and, with
// MONITOR 4, its current through a current sensor. The pins are selected again at
// every read, so a changed pin applies at once; a pin that is not an analog input
// leaves the instance unhealthy.
class NV_BattMonitor_Analog : public NV_BattMonitor_Backend {
public:
    NV_BattMonitor_Analog(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                          NV_BattMonitor_Params &params);

    void read() override;
    bool has_current() const override;
    bool has_consumed_energy() const override { return has_current(); }

    static const NV_Param::GroupInfo var_info[];

protected:
    // Selects VOLT_PIN and measures the voltage; false when the pin is not an input.
    bool read_voltage();
    // Selects CURR_PIN and gives its averaged input volts; false when the pin is not an
    // input.
    bool read_current_input(float &input_volts);

    NV_HAL::AnalogSource *_volt_pin_analog_source;
    NV_HAL::AnalogSource *_curr_pin_analog_source;

    NV_Int8 _volt_pin;                // VOLT_PIN
    NV_Int8 _curr_pin;                // CURR_PIN
    NV_Float _volt_multiplier;        // VOLT_MULT, V per input volt
    NV_Float _curr_amp_per_volt;      // AMP_PERVLT, A per input volt
    NV_Float _curr_amp_offset;        // AMP_OFFSET, input volts at 0 A
    NV_Float _volt_offset;            // VLT_OFFSET, input volts at 0 V
};
