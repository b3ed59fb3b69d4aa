#pragma once

#include <stdint.h>

#include "core/param/param.h"

// The settings of one battery monitor instance (group BATT_ for the first, BATT2_ to
// BATT9_ for the others): which backend reads it, its pack, its failsafe thresholds and
// actions, and its arming minimums.
class NV_BattMonitor_Params {
public:
    NV_BattMonitor_Params();
    NV_BattMonitor_Params(const NV_BattMonitor_Params &) = delete;
    NV_BattMonitor_Params &operator=(const NV_BattMonitor_Params &) = delete;

    static const NV_Param::GroupInfo var_info[];

    // Bits of OPTIONS.
    enum class Options : int32_t {
        Ignore_DroneCAN_SoC = 1 << 0,
        MPPT_Use_Input_Value = 1 << 1,
        MPPT_Power_Off_At_Disarm = 1 << 2,
        MPPT_Power_On_At_Arm = 1 << 3,
        MPPT_Power_Off_At_Boot = 1 << 4,
        MPPT_Power_On_At_Boot = 1 << 5,
        GCS_Resting_Voltage = 1 << 6,
        Allow_Split_Aux_Info = 1 << 7,
    };
    bool option_is_set(Options option) const { return (_options.get() & int32_t(option)) != 0; }

    // FS_VOLTSRC: the voltage the failsafes compare.
    enum class FailsafeVoltageSource : int8_t {
        Raw = 0,
        Resting_Estimate = 1,
    };

    NV_Int8 _type;                      // MONITOR
    NV_Int32 _pack_capacity;            // CAPACITY, mAh
    NV_Int32 _serial_number;            // SERIAL_NUM, -1 any
    NV_Int8 _low_voltage_timeout;       // LOW_TIMER, s
    NV_Int8 _failsafe_voltage_source;   // FS_VOLTSRC
    NV_Float _low_voltage;              // LOW_VOLT, V
    NV_Float _low_capacity;             // LOW_MAH, mAh
    NV_Float _critical_voltage;         // CRT_VOLT, V
    NV_Float _critical_capacity;        // CRT_MAH, mAh
    NV_Int8 _failsafe_low_action;       // FS_LOW_ACT
    NV_Int8 _failsafe_critical_action;  // FS_CRT_ACT
    NV_Float _arming_minimum_voltage;   // ARM_VOLT, V
    NV_Int32 _arming_minimum_capacity;  // ARM_MAH, mAh
    NV_Int32 _options;                  // OPTIONS
};
