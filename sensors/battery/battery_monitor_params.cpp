/*
 * Ties the settings of one battery monitor instance to their parameter names, numbers and
 * defaults, and applies those defaults on construction.
 */
#include "sensors/battery/battery_monitor_params.h"

// The defaults take any battery id (SERIAL_NUM -1), compare the raw voltage (FS_VOLTSRC 0) and
// leave each option bit clear.
const NV_Param::GroupInfo NV_BattMonitor_Params::var_info[] = {
    PARAM_ROW_FLAGS("MONITOR", 1, NV_BattMonitor_Params, _type, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("CAPACITY", 7, NV_BattMonitor_Params, _pack_capacity, 3300),
    PARAM_ROW("SERIAL_NUM", 9, NV_BattMonitor_Params, _serial_number, -1),
    PARAM_ROW("LOW_TIMER", 10, NV_BattMonitor_Params, _low_voltage_timeout, 10),
    PARAM_ROW("FS_VOLTSRC", 11, NV_BattMonitor_Params, _failsafe_voltage_source, 0),
    PARAM_ROW("LOW_VOLT", 12, NV_BattMonitor_Params, _low_voltage, 10.5f),
    PARAM_ROW("LOW_MAH", 13, NV_BattMonitor_Params, _low_capacity, 0),
    PARAM_ROW("CRT_VOLT", 14, NV_BattMonitor_Params, _critical_voltage, 0),
    PARAM_ROW("CRT_MAH", 15, NV_BattMonitor_Params, _critical_capacity, 0),
    PARAM_ROW("FS_LOW_ACT", 16, NV_BattMonitor_Params, _failsafe_low_action, 0),
    PARAM_ROW("FS_CRT_ACT", 17, NV_BattMonitor_Params, _failsafe_critical_action, 0),
    PARAM_ROW("ARM_VOLT", 18, NV_BattMonitor_Params, _arming_minimum_voltage, 0),
    PARAM_ROW("ARM_MAH", 19, NV_BattMonitor_Params, _arming_minimum_capacity, 0),
    PARAM_ROW("OPTIONS", 21, NV_BattMonitor_Params, _options, 0),
    PARAM_TABLE_END,
};

// A backend may replace these values afterwards: the SMBus constructor sets the 3300 mAh capacity
// to 0 until the pack has reported its own.
NV_BattMonitor_Params::NV_BattMonitor_Params()
{
    NV_Param::setup_object_defaults(this, var_info);
}
