#pragma once

// The ESC telemetry store's log record: one ESC record per ESC with news.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_ESC_MSG = 85;

#pragma pack(push, 1)
struct log_Esc {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float rpm;      // interpolated, 0 when none
    float raw_rpm;  // 0 when none
    float voltage;
    float current;
    int16_t esc_temp;    // centi-degrees
    float current_tot;   // mAh
    int16_t motor_temp;  // centi-degrees
    float error_rate;    // percent
};
#pragma pack(pop)

static_assert(sizeof(log_Esc) == 40, "ESC");

// The row of the vehicle's message table for the record above.
#define LOG_STRUCTURE_ESC                                                                              \
    LOG_ROW(LOG_ESC_MSG, log_Esc, "ESC", "QBffffhfhf", "TimeUS,Instance,RPM,RawRPM,Volt,Curr,Temp,CTot,MotTemp,Err", \
            "s#qqvAOaO%", "F-0000BCB0", false)
