#pragma once

// The barometer's log records: one BARO per sensor and update, and one BARD beside it for
// a sensor with wind-pressure correction.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_BARO_MSG = 64;
constexpr uint8_t LOG_BARD_MSG = 65;

#pragma pack(push, 1)
struct log_BARO {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float altitude;            // m above the calibration point
    float pressure;            // Pa
    int16_t temperature;       // centi-degrees
    float climbrate;           // m/s
    uint32_t sample_time_ms;   // the sensor's last reading
    float drift_offset;        // the active altitude offset, m
    float ground_temp;         // C
    uint8_t healthy;
};

struct log_BARD {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float dynamic_pressure_x;  // Pa
    float dynamic_pressure_y;
    float dynamic_pressure_z;
};
#pragma pack(pop)

static_assert(sizeof(log_BARO) == 39, "BARO");
static_assert(sizeof(log_BARD) == 24, "BARD");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_BARO                                                                                        \
    LOG_ROW(LOG_BARO_MSG, log_BARO, "BARO", "QBffcfIffB", "TimeUS,I,Alt,Press,Temp,CRt,SMS,Offset,GndTemp,Health", \
            "s#mPOnsmO-", "F-00B0C00-", false),                                                                     \
        LOG_ROW(LOG_BARD_MSG, log_BARD, "BARD", "QBfff", "TimeUS,I,DynPrX,DynPrY,DynPrZ", "s#PPP", "F-000", false)
