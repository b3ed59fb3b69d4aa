#pragma once

// The yaw estimator's records: the composite and per-model yaws with the weights (XKY0)
// and the per-model velocity innovations (XKY1), one pair per filter core.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_XKY0_MSG = 57;
constexpr uint8_t LOG_XKY1_MSG = 58;

#pragma pack(push, 1)
struct log_XKY0 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float yaw_composite;         // deg, 0..360
    float yaw_composite_stddev;  // deg
    float yaw[5];                // deg, 0..360
    float weight[5];
};

struct log_XKY1 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float ivn[5];  // north velocity innovations, m/s
    float ive[5];  // east velocity innovations, m/s
};
#pragma pack(pop)

static_assert(sizeof(log_XKY0) == 60, "XKY0");
static_assert(sizeof(log_XKY1) == 52, "XKY1");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_EKFGSF                                                                                    \
    LOG_ROW(LOG_XKY0_MSG, log_XKY0, "XKY0", "QBffffffffffff", "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4",  \
            "s#hdhhhhh-----", "F-000000000000", false),                                                         \
        LOG_ROW(LOG_XKY1_MSG, log_XKY1, "XKY1", "QBffffffffff",                                                 \
                "TimeUS,C,IVN0,IVN1,IVN2,IVN3,IVN4,IVE0,IVE1,IVE2,IVE3,IVE4", "s#nnnnnnnnnn", "F-0000000000",   \
                false)
