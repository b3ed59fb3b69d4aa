#pragma once

// The SA record of simple avoidance: the incoming and the adjusted velocity (m/s) while
// it limits (State 1, at most every 100 ms) and once when it has stopped (State 0).

#include <stdint.h>

#include "core/logger/log_structure.h"

#pragma pack(push, 1)
struct log_SimpleAvoid {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t state;
    float desired_vel_x;
    float desired_vel_y;
    float desired_vel_z;
    float modified_vel_x;
    float modified_vel_y;
    float modified_vel_z;
    uint8_t backing_up;
};
#pragma pack(pop)
static_assert(sizeof(log_SimpleAvoid) == 37, "SA record");

constexpr uint8_t LOG_SIMPLE_AVOID_MSG = 172;

#define LOG_STRUCTURE_SIMPLE_AVOID                                                                         \
    LOG_ROW(LOG_SIMPLE_AVOID_MSG, log_SimpleAvoid, "SA", "QBffffffB",                                     \
            "TimeUS,State,DVelX,DVelY,DVelZ,MVelX,MVelY,MVelZ,Back", "s-nnnnnn-", "F--------", false)
