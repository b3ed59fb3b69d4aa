/*
 * Defines the packed layout of the flow record and the table row that describes it, whose format
 * letters must follow the struct's field order.
 */
#pragma once

// The optical-flow records: one OF per flow state handed to the estimator.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_OPTFLOW_MSG = 180;

#pragma pack(push, 1)
struct log_Optflow {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t surface_quality;
    float flow_x;
    float flow_y;
    float body_x;
    float body_y;
};
#pragma pack(pop)

// The fields after the header take 8 + 1 + 4 * 4 = 25 bytes, leaving 3 for the header.
static_assert(sizeof(log_Optflow) == 28, "OF");

#define LOG_STRUCTURE_OPTFLOW                                                                                   \
    LOG_ROW(LOG_OPTFLOW_MSG, log_Optflow, "OF", "QBffff", "TimeUS,Qual,flowX,flowY,bodyX,bodyY", "s-EEnn", \
            "F-0000", false)
