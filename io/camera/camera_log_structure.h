#pragma once

// The camera's fixed log records: one per picture, CAM when it was taken (or when the
// feedback pin saw the shutter), TRIG when it was asked for of a camera whose feedback
// pin tells the real moment later.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_CAMERA_MSG = 80;
constexpr uint8_t LOG_TRIGGER_MSG = 81;

#pragma pack(push, 1)
struct log_Camera {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t image_number;
    uint32_t gps_time;  // ms of the GPS week
    uint16_t gps_week;
    int32_t latitude;  // 1e-7 degrees
    int32_t longitude;
    int32_t altitude;  // cm above sea level
    int32_t altitude_rel;  // cm above home
    int32_t altitude_gps;  // cm, 0 without a 3-D fix
    int16_t roll;  // centidegrees
    int16_t pitch;
    uint16_t yaw;
};
#pragma pack(pop)

static_assert(sizeof(log_Camera) == 46, "CAM");

#define LOG_CAMERA_LABELS "TimeUS,I,Img,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,R,P,Y"
#define LOG_STRUCTURE_CAMERA                                                                                  \
    LOG_ROW(LOG_CAMERA_MSG, log_Camera, "CAM", "QBHIHLLeeeccC", LOG_CAMERA_LABELS, "s#---DUmmmddd",             \
            "F----GGBBBBBB", false),                                                                          \
        LOG_ROW(LOG_TRIGGER_MSG, log_Camera, "TRIG", "QBHIHLLeeeccC", LOG_CAMERA_LABELS, "s#---DUmmmddd",       \
                "F----GGBBBBBB", false)
