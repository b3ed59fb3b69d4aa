#pragma once

// The autotune's records: ATUN after every twitch (the axis, the test, the target with
// the low and the peak of the response, the gains under test and the measured
// acceleration), ATDE on every twitch pass (the lean and the filtered rate, signed in
// the twitch's direction). Angles and rates in degrees.

#include <stdint.h>

#include "core/logger/log_structure.h"

#pragma pack(push, 1)
struct log_AutoTune {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t axis;
    uint8_t tune_step;
    float meas_target;
    float meas_min;
    float meas_max;
    float new_gain_rp;
    float new_gain_rd;
    float new_gain_sp;
    float new_ddt;
};
struct log_AutoTuneDetails {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float angle_cd;
    float rate_cds;
};
#pragma pack(pop)
static_assert(sizeof(log_AutoTune) == 41, "ATUN record");
static_assert(sizeof(log_AutoTuneDetails) == 19, "ATDE record");

constexpr uint8_t LOG_ATUN_MSG = 212;
constexpr uint8_t LOG_ATDE_MSG = 213;

#define LOG_STRUCTURE_AUTOTUNE                                                                                   \
    LOG_ROW(LOG_ATUN_MSG, log_AutoTune, "ATUN", "QBBfffffff", "TimeUS,Axis,TuneStep,Targ,Min,Max,RP,RD,SP,ddt", \
            "s--ddd---o", "F--000---0", false),                                                                  \
        LOG_ROW(LOG_ATDE_MSG, log_AutoTuneDetails, "ATDE", "Qff", "TimeUS,Angle,Rate", "sdk", "F00", true)
