/*
 * Estimates battery current from the throttle instead of measuring it, while the voltage comes
 * from the analog base class. read() samples the voltage first, as the estimate scales with it,
 * then computes the current and adds it to the consumed charge over the time since the previous
 * read.
 */
#include "sensors/battery/battery_monitor_synthetic_current.h"

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "sensors/battery/battery_monitor_links.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BattMonitor_Synthetic_Current::var_info[] = {
    PARAM_ROW("MAX_VOLT", 50, NV_BattMonitor_Synthetic_Current, _max_voltage, 12.6f),
    // The analog part of this object, which starts where the object does.
    {"", 0, NV_Param::group(NV_BattMonitor_Analog::var_info), NV_Param::FLAG_NESTED_OFFSET, 51, nv_var_type::GROUP},
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BattMonitor_Synthetic_Current::NV_BattMonitor_Synthetic_Current(NV_BattMonitor &mon,
                                                                   NV_BattMonitor::BattMonitor_State &mon_state,
                                                                   NV_BattMonitor_Params &params)
    : NV_BattMonitor_Analog(mon, mon_state, params)
{
    // The defaults come from this class's table, and the state is pointed at the same table so
    // that its settings include both MAX_VOLT and the nested analog group.
    NV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
}

// Without a positive MAX_VOLT the voltage does not scale the estimate.
void NV_BattMonitor_Synthetic_Current::read()
{
    float unused_input;
    const bool voltage_ok = read_voltage();
    // The current input is still read and must succeed for a healthy state, but its value does not
    // enter the estimate.
    _state.healthy = read_current_input(unused_input) && voltage_ok;
    const uint32_t now = uint32_t(NV_HAL::micros64());
    const uint32_t dt_us = now - _state.last_time_micros;
    const float throttle = NV_BattMonitor::links().throttle_pct() * 0.01f;
    const float max_voltage = _max_voltage.get();
    const float voltage_ratio = is_positive(max_voltage) ? _state.voltage / max_voltage : 1.0f;
    // At 50% throttle with 11.34 V against a MAX_VOLT of 12.6 V the factor is 0.25 * 0.9 = 0.225;
    // an AMP_PERVLT of 100 then gives 22.5 A before the offset.
    _state.current_amps = throttle * throttle * voltage_ratio * _curr_amp_per_volt.get() + _curr_amp_offset.get();
    update_consumed(_state, dt_us);
    // Renewed only after the interval was taken, so the next read integrates from here.
    _state.last_time_micros = now;
}
