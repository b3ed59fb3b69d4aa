/*
 * Builds a virtual battery from the front end's other instances, touching no hardware of its own.
 * On each read() it walks the instances that combines() selects, skips unhealthy ones, and stores
 * the mean of their voltages and the sum of the currents that are available. It is healthy as long
 * as one selected instance is.
 */
#include "sensors/battery/battery_monitor_sum.h"

#include "board/hal/system.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BattMonitor_Sum::var_info[] = {
    PARAM_ROW("SUM_MASK", 20, NV_BattMonitor_Sum, _sum_mask, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BattMonitor_Sum::NV_BattMonitor_Sum(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                       NV_BattMonitor_Params &params, uint8_t instance)
    : NV_BattMonitor_Backend(mon, mon_state, params), _instance(instance)
{
    NV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
}

bool NV_BattMonitor_Sum::combines(uint8_t instance) const
{
    // Its own output must not feed back into its input, even when its bit is set in the mask.
    if (instance == _instance) {
        return false;
    }
    const uint16_t mask = uint16_t(_sum_mask.get());
    // A mask of 5 selects instances 0 and 2. With mask 0, instance 1 would take 2 and upwards.
    return mask == 0 ? instance > _instance : (mask & (1U << instance)) != 0;
}

// Instances after this one are read after it: their values are those of the last read.
void NV_BattMonitor_Sum::read()
{
    float voltage_sum = 0.0f;
    uint8_t voltage_count = 0;
    float current_sum = 0.0f;
    uint8_t current_count = 0;
    for (uint8_t i = 0; i < _mon.num_instances(); i++) {
        if (!combines(i) || !_mon.healthy(i)) {
            continue;
        }
        voltage_sum += _mon.voltage(i);
        voltage_count++;
        float current;
        if (_mon.current_amps(current, i)) {
            current_sum += current;
            current_count++;
        }
    }
    // With no healthy source the last voltage stays, and only the health flag tells that it is
    // old. Sources at 12.4 V and 12.6 V give 12.5 V.
    if (voltage_count > 0) {
        _state.voltage = voltage_sum / float(voltage_count);
    }
    const uint32_t now = uint32_t(NV_HAL::micros64());
    if (current_count > 0) {
        _state.current_amps = current_sum;
        // Must come before the timestamp is renewed below, since the interval runs from the last
        // healthy read.
        update_consumed(_state, now - _state.last_time_micros);
    }
    _has_current = current_count > 0;
    _state.healthy = voltage_count > 0;
    if (_state.healthy) {
        _state.last_time_micros = now;
    }
}
