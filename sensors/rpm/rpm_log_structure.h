#pragma once

// The RPM sensors' log record: both speeds, -1 where a sensor is not healthy.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_RPM_MSG = 111;

#pragma pack(push, 1)
struct log_RPM {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float rpm1;
    float rpm2;
};
#pragma pack(pop)

static_assert(sizeof(log_RPM) == 19, "RPM");

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_RPM LOG_ROW(LOG_RPM_MSG, log_RPM, "RPM", "Qff", "TimeUS,rpm1,rpm2", "sqq", "F00", false)
