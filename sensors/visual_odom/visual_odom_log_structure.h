/*
 * Fixes the byte layout of three log messages and the table rows that describe those bytes to a
 * log reader. Each packed struct is the body of one message id, and its row in
 * LOG_STRUCTURE_VISUAL_ODOM lists the same fields in the same order, so a struct and its row have
 * to change together.
 */
#pragma once

// The visual-odometry records: body-frame increments (VISO), poses (VISP) and
// velocities (VISV) as received, with whether they were passed on.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_VISUALODOM_MSG = 167;
constexpr uint8_t LOG_VISUALPOS_MSG = 168;
constexpr uint8_t LOG_VISUALVEL_MSG = 169;

#pragma pack(push, 1)
struct log_VisualOdom {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float time_delta;
    float angle_delta_x;
    float angle_delta_y;
    float angle_delta_z;
    float position_delta_x;
    float position_delta_y;
    float position_delta_z;
    float confidence;
};
struct log_VisualPosition {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float pos_x;
    float pos_y;
    float pos_z;
    float roll;   // degrees
    float pitch;  // degrees
    float yaw;    // degrees, 0..360
    float pos_err;
    float ang_err;
    uint8_t reset_counter;
    // Set when the pose was recorded but not handed to the estimator, so rejected data can still
    // be examined in the log.
    uint8_t ignored;
    int8_t quality;
};
struct log_VisualVelocity {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t time_ms;
    float vel_x;
    float vel_y;
    float vel_z;
    float vel_err;
    uint8_t reset_counter;
    uint8_t ignored;
    int8_t quality;
};
#pragma pack(pop)

// One letter, label, unit and multiplier per field. VISV's "QQIffffBBb" stands for 8+8+4+4*4+1+1+1
// = 39 bytes after the header, which matches the struct only because packing leaves no padding.
// The last row has no trailing comma; the user of the list adds it.
#define LOG_STRUCTURE_VISUAL_ODOM                                                                                \
    LOG_ROW(LOG_VISUALODOM_MSG, log_VisualOdom, "VISO", "Qffffffff",                                             \
            "TimeUS,dt,AngDX,AngDY,AngDZ,PosDX,PosDY,PosDZ,conf", "ssrrrmmm-", "FF000000-", false),              \
        LOG_ROW(LOG_VISUALPOS_MSG, log_VisualPosition, "VISP", "QQIffffffffBBb",                                 \
                "TimeUS,RTimeUS,CTimeMS,PX,PY,PZ,R,P,Y,PErr,AErr,Rst,Ign,Q", "sssmmmddhmd--%", "FFC00000000--0", \
                false),                                                                                          \
        LOG_ROW(LOG_VISUALVEL_MSG, log_VisualVelocity, "VISV", "QQIffffBBb",                                     \
                "TimeUS,RTimeUS,CTimeMS,VX,VY,VZ,VErr,Rst,Ign,Q", "sssnnnn--%", "FFC0000--0", false)
