#pragma once

#include "core/param/param.h"

// The settings of one camera (CAMn_).
class NV_Camera_Params {
public:
    NV_Camera_Params();
    NV_Camera_Params(const NV_Camera_Params &) = delete;
    NV_Camera_Params &operator=(const NV_Camera_Params &) = delete;

    NV_Int8 type;               // 0 none, 1 servo, 2 relay
    NV_Float trigger_duration;  // s
    NV_Int16 servo_on_pwm;      // us
    NV_Int16 servo_off_pwm;     // us
    NV_Float trigg_dist;        // m, 0 off
    NV_Int8 relay_on;           // relay level while triggering
    NV_Float interval_min;      // s
    NV_Int8 feedback_pin;       // below 1: none
    NV_Int8 feedback_polarity;  // level of the shutter moment: 1 high, 0 low
    NV_Int8 options;
    NV_Int8 mount_instance;
    NV_Float hfov;
    NV_Float vfov;

    // CAMn_OPTIONS bits.
    static constexpr int8_t OPTION_RECORD_WHILE_ARMED = 1 << 0;

    static const NV_Param::GroupInfo var_info[];
};
