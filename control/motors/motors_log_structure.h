#pragma once

// The motors' log record: the lift left by the battery, the current limit and the
// throttle the mixer delivered.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_MOTBATT_MSG = 200;

#pragma pack(push, 1)
struct log_MotBatt {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float lift_max;
    float bat_volt;        // the filtered voltage ratio, 1 with compensation off
    float th_limit;        // the battery current limit's throttle share
    float th_average_max;
    float th_out;
    uint8_t mot_fail_flags;  // bit 0 thrust boost, bit 1 thrust balanced
};
#pragma pack(pop)

static_assert(sizeof(log_MotBatt) == 32, "MOTB");

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_MOTBATT                                                                                      \
    LOG_ROW(LOG_MOTBATT_MSG, log_MotBatt, "MOTB", "QfffffB", "TimeUS,LiftMax,BatVolt,ThLimit,ThrAvMx,ThrOut,FailFlags", \
            "s------", "F------", false)
