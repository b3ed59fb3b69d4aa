#pragma once

#include "core/param/param.h"

// The settings of one rangefinder instance: the RNGFND1_ .. RNGFND9_ and RNGFNDA_ groups.
class NV_RangeFinder_Params {
public:
    NV_RangeFinder_Params();
    NV_RangeFinder_Params(const NV_RangeFinder_Params &) = delete;
    NV_RangeFinder_Params &operator=(const NV_RangeFinder_Params &) = delete;

    static const NV_Param::GroupInfo var_info[];

    NV_Vector3f pos_offset;       // sensor position in the body frame, m
    NV_Float scaling;             // analog: m/V; PWM: 1; serial LV sonar: m per inch
    NV_Float offset;              // analog: V at zero distance; PWM: cm added
    NV_Int16 powersave_range;     // PWM: terrain height (m) above which the sensor sleeps
    NV_Int16 min_distance_cm;
    NV_Int16 max_distance_cm;
    NV_Int8 type;
    NV_Int8 pin;
    NV_Int8 ratiometric;
    NV_Int8 stop_pin;
    NV_Int8 function;
    NV_Int8 ground_clearance_cm;
    NV_Int8 address;              // I2C address, DroneCAN sensor id or Modbus address
    NV_Int8 orientation;          // a Rotation; 25 faces down
};
