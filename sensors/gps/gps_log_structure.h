#pragma once

// The GPS front end's fixed log records: one GPS and one GPA record per receiver update
// (and per new blended fix).

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_GPS_MSG = 90;
constexpr uint8_t LOG_GPA_MSG = 91;

#pragma pack(push, 1)
// The fix.
struct log_GPS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint8_t status;
    uint32_t gps_week_ms;
    uint16_t gps_week;
    uint8_t num_sats;
    uint16_t hdop;  // x100
    int32_t latitude;  // 1e-7 degrees
    int32_t longitude;
    int32_t altitude;  // cm
    float ground_speed;  // m/s
    float ground_course;  // degrees
    float vel_z;  // m/s, down
    float yaw;  // degrees, 0 without yaw
    uint8_t used;  // 1 for the primary
};

// Its quality and timing.
struct log_GPA {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t vdop;  // x100
    uint16_t hacc;  // cm, 0 when unknown
    uint16_t vacc;  // cm
    uint16_t sacc;  // cm/s
    float yaw_accuracy;  // degrees, 0 without
    uint8_t have_vv;
    uint32_t sample_ms;  // the last new data, system ms
    uint16_t delta_ms;  // since the data before
    float undulation;  // m, 0 when unknown
    uint16_t rtcm_frags_used;
    uint16_t rtcm_frags_discarded;
};
#pragma pack(pop)

static_assert(sizeof(log_GPS) == 51, "GPS");
static_assert(sizeof(log_GPA) == 39, "GPA");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_GPS                                                                                          \
    LOG_ROW(LOG_GPS_MSG, log_GPS, "GPS", "QBBIHBHLLiffffB",                                                        \
            "TimeUS,I,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt,Spd,GCrs,VZ,Yaw,U", "s#-s-S-DUmnhnh-",                 \
            "F--C--BGGB-----", false),                                                                             \
        LOG_ROW(LOG_GPA_MSG, log_GPA, "GPA", "QBHHHHfBIHfHH",                                                      \
                "TimeUS,I,VDop,HAcc,VAcc,SAcc,YAcc,VV,SMS,Delta,Und,RTCMFU,RTCMFD", "s#-mmnd-ssm--",               \
                "F-BBBB--CC---", false)
