#pragma once

// The PL record of precision landing (at most 25 times a second): the backend's health,
// whether a target is held, its position and velocity relative to the vehicle, the last
// measurement, when the sensor last measured, the outliers rejected in a row and the
// estimator.

#include <stdint.h>

#include "core/logger/log_structure.h"

#pragma pack(push, 1)
struct log_Precland {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t healthy;
    uint8_t target_acquired;
    float pos_x;
    float pos_y;
    float vel_x;
    float vel_y;
    float meas_x;
    float meas_y;
    float meas_z;
    uint32_t last_meas;
    uint32_t ekf_outcount;
    uint8_t estimator;
};
#pragma pack(pop)
static_assert(sizeof(log_Precland) == 50, "PL record");

constexpr uint8_t LOG_PRECLAND_MSG = 191;

#define LOG_STRUCTURE_PRECLAND                                                                          \
    LOG_ROW(LOG_PRECLAND_MSG, log_Precland, "PL", "QBBfffffffIIB",                                     \
            "TimeUS,Heal,TAcq,pX,pY,vX,vY,mX,mY,mZ,LastMeasMS,EKFOutl,Est", "s--mmnnmmms--", "F--BBBBBBBC--", \
            false)
