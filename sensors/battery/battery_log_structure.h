#pragma once

// The battery monitor's log records: one BAT per instance and read, and one BCL with
// the cells of each instance that knows them.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_BAT_MSG = 86;
constexpr uint8_t LOG_BCL_MSG = 87;
// RemPct when the remaining capacity is not known.
constexpr uint8_t LOG_BAT_REMAINING_UNKNOWN = 255;

#pragma pack(push, 1)
struct log_BAT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    float voltage_resting;
    float current_amps;    // the no-value marker without a current sensor
    float current_total;   // mAh, likewise
    float consumed_wh;     // likewise
    int16_t temperature;   // centi-degrees, 0 when not known
    float resistance;      // Ohm
    uint8_t rem_percent;   // LOG_BAT_REMAINING_UNKNOWN when not known
    uint8_t health;
    uint8_t state_of_health_pct;  // 0 when not known
};

struct log_BCL {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    uint16_t cell_voltages[12];  // mV + 1: an unknown cell logs as 0
};
#pragma pack(pop)

static_assert(sizeof(log_BAT) == 41, "BAT");
static_assert(sizeof(log_BCL) == 40, "BCL");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_BATTERY                                                                                     \
    LOG_ROW(LOG_BAT_MSG, log_BAT, "BAT", "QBfffffcfBBB",                                                          \
            "TimeUS,Inst,Volt,VoltR,Curr,CurrTot,EnrgTot,Temp,Res,RemPct,H,SH", "s#vvAaXOw%-%", "F-000C000---",     \
            false),                                                                                               \
        LOG_ROW(LOG_BCL_MSG, log_BCL, "BCL", "QBfHHHHHHHHHHHH",                                                   \
                "TimeUS,Instance,Volt,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12", "s#vvvvvvvvvvvvv",                 \
                "F-0CCCCCCCCCCCC", false)
