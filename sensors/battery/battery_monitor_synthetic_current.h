#pragma once

#include "sensors/battery/battery_monitor_analog.h"

// A pack with a voltage divider but no current sensor: the current is estimated from
// the throttle output, growing with its square and with the pack's voltage against
// MAX_VOLT, scaled by AMP_PERVLT and offset by AMP_OFFSET. The analog settings keep
// their names (VOLT_PIN, CURR_PIN, ...) in a group of their own.
class NV_BattMonitor_Synthetic_Current : public NV_BattMonitor_Analog {
public:
    NV_BattMonitor_Synthetic_Current(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                     NV_BattMonitor_Params &params);

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }

    static const NV_Param::GroupInfo var_info[];

private:
    NV_Float _max_voltage;  // MAX_VOLT: the full pack
};
