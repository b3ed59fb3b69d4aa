#pragma once

// The rangefinder front end's log record: one RFND per sensor and update.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_RFND_MSG = 112;

#pragma pack(push, 1)
struct log_RFND {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t dist;  // cm
    uint8_t status;
    uint8_t orient;
    int8_t quality;  // percent, -1 when unknown
};
#pragma pack(pop)

static_assert(sizeof(log_RFND) == 17, "RFND");

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_RANGEFINDER                                                                           \
    LOG_ROW(LOG_RFND_MSG, log_RFND, "RFND", "QBHBBb", "TimeUS,Instance,Dist,Stat,Orient,Quality", "s#m--%", \
            "F-B---", false)
