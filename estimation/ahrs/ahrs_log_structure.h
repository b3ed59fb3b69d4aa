#pragma once

// The estimate's fixed log records: the secondary estimator's attitude (AHR2), the
// attitude against its targets (ATT), the origin and home (ORGN), the position (POS), the
// rates against their targets (RATE, with the controller's scales in ATSC) and the
// video-stabilisation record (VSTB).

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_AHR2_MSG = 68;
constexpr uint8_t LOG_ATTITUDE_MSG = 70;
constexpr uint8_t LOG_ORGN_MSG = 71;
constexpr uint8_t LOG_POS_MSG = 72;
constexpr uint8_t LOG_RATE_MSG = 73;
constexpr uint8_t LOG_ATSC_MSG = 74;
constexpr uint8_t LOG_VIDEO_STABILISATION_MSG = 199;

#pragma pack(push, 1)
struct log_AHRS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int16_t roll;    // cdeg
    int16_t pitch;   // cdeg
    uint16_t yaw;    // cdeg, 0..35999
    float alt;       // m
    int32_t lat;     // 1e-7 deg
    int32_t lng;
    float q1, q2, q3, q4;
};

struct log_Attitude {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int16_t control_roll;   // cdeg
    int16_t roll;
    int16_t control_pitch;
    int16_t pitch;
    uint16_t control_yaw;   // cdeg, 0..35999
    uint16_t yaw;
    uint16_t error_rp;      // error average x 100
    uint16_t error_yaw;
    uint8_t active;         // the active estimator kind
};

struct log_ORGN {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t origin_type;  // 0 the estimator's origin, 1 home
    int32_t latitude;
    int32_t longitude;
    int32_t altitude;     // cm
};

struct log_POS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int32_t lat;
    int32_t lng;
    float alt;                // m
    float rel_home_alt;       // m up
    float rel_origin_alt;     // m up, the no-value marker without an origin
};

struct log_Rate {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float control_roll;   // deg/s
    float roll;
    float roll_out;
    float control_pitch;
    float pitch;
    float pitch_out;
    float control_yaw;
    float yaw;
    float yaw_out;
    float control_accel;  // cm/s^2 up
    float accel;
    float accel_out;
    float throttle_slew;
};

struct log_ATSC {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float scaleP_x, scaleP_y, scaleP_z;
    float scalePD_x, scalePD_y, scalePD_z;
};

struct log_Video_Stabilisation {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float gyro_x, gyro_y, gyro_z;     // rad/s
    float accel_x, accel_y, accel_z;  // m/s^2
    float Q1, Q2, Q3, Q4;
};
#pragma pack(pop)

static_assert(sizeof(log_AHRS) == 45, "AHR2");
static_assert(sizeof(log_Attitude) == 28, "ATT");
static_assert(sizeof(log_ORGN) == 24, "ORGN");
static_assert(sizeof(log_POS) == 31, "POS");
static_assert(sizeof(log_Rate) == 63, "RATE");
static_assert(sizeof(log_ATSC) == 35, "ATSC");
static_assert(sizeof(log_Video_Stabilisation) == 51, "VSTB");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_AHRS                                                                                         \
    LOG_ROW(LOG_AHR2_MSG, log_AHRS, "AHR2", "QccCfLLffff", "TimeUS,Roll,Pitch,Yaw,Alt,Lat,Lng,Q1,Q2,Q3,Q4",       \
            "sddhmDU----", "FBBB0GG0000", false),                                                                  \
        LOG_ROW(LOG_ATTITUDE_MSG, log_Attitude, "ATT", "QccccCCCCB",                                               \
                "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw,ErrRP,ErrYaw,AEKF", "sddddhh---",                   \
                "FBBBBBBBB-", false),                                                                              \
        LOG_ROW(LOG_ORGN_MSG, log_ORGN, "ORGN", "QBLLe", "TimeUS,Type,Lat,Lng,Alt", "s-DUm", "F-GGB", false),      \
        LOG_ROW(LOG_POS_MSG, log_POS, "POS", "QLLfff", "TimeUS,Lat,Lng,Alt,RelHomeAlt,RelOriginAlt", "sDUmmm",     \
                "FGG000", false),                                                                                  \
        LOG_ROW(LOG_RATE_MSG, log_Rate, "RATE", "Qfffffffffffff",                                                  \
                "TimeUS,RDes,R,ROut,PDes,P,POut,YDes,Y,YOut,ADes,A,AOut,AOutSlew", "skk-kk-kk-oo--",               \
                "F000000000BB00", false),                                                                          \
        LOG_ROW(LOG_ATSC_MSG, log_ATSC, "ATSC", "Qffffff", "TimeUS,AngPScX,AngPScY,AngPScZ,PDScX,PDScY,PDScZ",    \
                "s------", "F000000", false),                                                                      \
        LOG_ROW(LOG_VIDEO_STABILISATION_MSG, log_Video_Stabilisation, "VSTB", "Qffffffffff",                       \
                "TimeUS,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,Q1,Q2,Q3,Q4", "sEEEooo----", "F0000000000", false)
