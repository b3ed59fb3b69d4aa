#pragma once

// The replay records: everything the Kalman filter reads, one record per part of the
// frame snapshot, written when that part changed, so that a recorded flight can be fed
// to the filter again. The structs hold the fields only; the logger adds the 3-byte
// header when it writes one (`WriteReplayBlock`).

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_RFRH_MSG = 129;
constexpr uint8_t LOG_RFRF_MSG = 130;
constexpr uint8_t LOG_REV3_MSG = 134;
constexpr uint8_t LOG_RSO3_MSG = 135;
constexpr uint8_t LOG_RFRN_MSG = 138;
constexpr uint8_t LOG_RISH_MSG = 139;
constexpr uint8_t LOG_RISI_MSG = 140;
constexpr uint8_t LOG_RBRH_MSG = 141;
constexpr uint8_t LOG_RBRI_MSG = 142;
constexpr uint8_t LOG_RRNH_MSG = 143;
constexpr uint8_t LOG_RRNI_MSG = 144;
constexpr uint8_t LOG_RGPH_MSG = 145;
constexpr uint8_t LOG_RGPI_MSG = 146;
constexpr uint8_t LOG_RGPJ_MSG = 147;
constexpr uint8_t LOG_RASH_MSG = 148;
constexpr uint8_t LOG_RASI_MSG = 149;
constexpr uint8_t LOG_RVOH_MSG = 152;
constexpr uint8_t LOG_RMGH_MSG = 153;
constexpr uint8_t LOG_RMGI_MSG = 154;
constexpr uint8_t LOG_ROFH_MSG = 155;
constexpr uint8_t LOG_REPH_MSG = 156;
constexpr uint8_t LOG_REVH_MSG = 158;
constexpr uint8_t LOG_RBOH_MSG = 160;

#pragma pack(push, 1)
// Frame header.
struct log_RFRH {
    uint64_t time_us;
    uint32_t time_flying_ms;
};

// The frame types seen since the last frame and the slow bits.
struct log_RFRF {
    uint8_t frame_types;
    uint8_t core_slow;
};

// The vehicle's state.
struct log_RFRN {
    int32_t lat;  // home, 1e-7 deg
    int32_t lng;
    int32_t alt;  // home, cm
    float EAS2TAS;
    uint32_t available_memory;
    float ahrs_trim_x;  // rad
    float ahrs_trim_y;
    float ahrs_trim_z;
    uint8_t vehicle_class;
    uint8_t ekf_type;
    uint8_t state_bitmask;
};

struct log_REV3 {
    uint8_t event;
};

// A requested origin.
struct log_RSO3 {
    int32_t lat;  // 1e-7 deg
    int32_t lng;
    int32_t alt;  // cm
};

struct log_RISH {
    uint16_t loop_rate_hz;
    uint8_t primary_gyro;
    uint8_t primary_accel;
    float loop_delta_t;  // s
    uint8_t accel_count;
    uint8_t gyro_count;
};

struct log_RISI {
    float delta_velocity_x;  // m/s
    float delta_velocity_y;
    float delta_velocity_z;
    float delta_angle_x;  // rad
    float delta_angle_y;
    float delta_angle_z;
    float delta_velocity_dt;  // s
    float delta_angle_dt;
    uint8_t flags;  // bit 0 use accel, 1 use gyro, 2 delta velocity valid, 3 delta angle valid
    uint8_t instance;
};

struct log_RBRH {
    uint8_t primary;
    uint8_t num_instances;
};

struct log_RBRI {
    uint32_t last_update_ms;
    float altitude;  // m
    uint8_t healthy;
    uint8_t instance;
};

struct log_RRNH {
    int16_t ground_clearance_cm;  // downward
    int16_t max_distance_cm;
    uint8_t num_sensors;
};

struct log_RRNI {
    float pos_offset_x;  // m, body
    float pos_offset_y;
    float pos_offset_z;
    uint16_t distance_cm;
    uint8_t orientation;
    uint8_t status;
    uint8_t instance;
};

struct log_RGPH {
    uint8_t num_sensors;
    uint8_t primary_sensor;
};

struct log_RGPI {
    float antenna_offset_x;  // m, body
    float antenna_offset_y;
    float antenna_offset_z;
    float lag_sec;
    uint8_t flags;  // bit 0 vertical velocity, 1-4 horizontal, vertical, lag, speed accuracy valid, 5 yaw
    uint8_t status;
    uint8_t num_sats;
    uint8_t instance;
};

struct log_RGPJ {
    uint32_t last_message_time_ms;
    float velocity_x;  // NED, m/s
    float velocity_y;
    float velocity_z;
    float speed_accuracy;  // m/s
    float yaw_deg;
    float yaw_accuracy_deg;
    uint32_t yaw_deg_time_ms;
    int32_t lat;  // 1e-7 deg
    int32_t lng;
    int32_t alt;  // cm
    float horizontal_accuracy;  // m
    float vertical_accuracy;
    uint16_t hdop;  // x100
    uint8_t instance;
};

struct log_RMGH {
    float declination;  // rad
    uint8_t available;
    uint8_t count;
    uint8_t auto_declination_enabled;
    uint8_t num_enabled;
    uint8_t learn_offsets_enabled;
    uint8_t consistent;
    uint8_t first_usable;
};

struct log_RMGI {
    uint32_t last_update_usec;
    float offsets_x;
    float offsets_y;
    float offsets_z;
    float field_x;
    float field_y;
    float field_z;
    uint8_t use_for_yaw;
    uint8_t healthy;
    uint8_t have_scale_factor;
    uint8_t instance;
};

struct log_RASH {
    uint8_t primary;
    uint8_t num_sensors;
};

struct log_RASI {
    float airspeed;  // m/s
    uint32_t last_update_ms;
    uint8_t healthy;
    uint8_t use;
    uint8_t instance;
};

struct log_RVOH {
    float pos_offset_x;  // m, body
    float pos_offset_y;
    float pos_offset_z;
    uint32_t delay_ms;
    uint8_t healthy;
    uint8_t enabled;
};

struct log_ROFH {
    float raw_flow_x;  // rad/s
    float raw_flow_y;
    float body_rate_x;  // rad/s
    float body_rate_y;
    uint32_t msec;
    float pos_offset_x;  // m, body
    float pos_offset_y;
    float pos_offset_z;
    float height_override;  // m
    uint8_t raw_flow_quality;
};

struct log_REPH {
    float pos_x;  // m
    float pos_y;
    float pos_z;
    float quat_w;
    float quat_x;
    float quat_y;
    float quat_z;
    float pos_err;  // m
    float ang_err;  // rad
    uint32_t time_ms;
    uint32_t reset_time_ms;
    uint16_t delay_ms;
};

struct log_REVH {
    float vel_x;  // m/s
    float vel_y;
    float vel_z;
    float err;
    uint32_t time_ms;
    uint16_t delay_ms;
};

struct log_RBOH {
    float quality;
    float delta_pos_x;  // m
    float delta_pos_y;
    float delta_pos_z;
    float delta_ang_x;  // rad
    float delta_ang_y;
    float delta_ang_z;
    float delta_time;  // s
    uint32_t time_stamp_ms;
    float pos_offset_x;  // m, body
    float pos_offset_y;
    float pos_offset_z;
    uint16_t delay_ms;
};
#pragma pack(pop)

// A replay record's row: the record's length as the logger writes it (with the header).
#define LOG_REPLAY_ROW(id, type, name, fmt, labels, units, mults) \
    {uint8_t(id), uint8_t(sizeof(type) + LOG_HEADER_SIZE), name, fmt, labels, units, mults, false}

// The replay records' rows of the vehicle's message table. Only the frame time and the
// instance numbers carry a unit: the records are read back by the filter, not plotted.
#define LOG_STRUCTURE_REPLAY                                                                                      \
    LOG_REPLAY_ROW(LOG_RFRH_MSG, log_RFRH, "RFRH", "QI", "TimeUS,TF", "s-", "F-"),                                \
        LOG_REPLAY_ROW(LOG_RFRF_MSG, log_RFRF, "RFRF", "BB", "FTypes,Slow", "--", "--"),                          \
        LOG_REPLAY_ROW(LOG_RFRN_MSG, log_RFRN, "RFRN", "iiifIfffBBB", "HLat,HLon,HAlt,E2T,AM,TX,TY,TZ,VC,EKT,Flags", \
                       "-----------", "-----------"),                                                            \
        LOG_REPLAY_ROW(LOG_REV3_MSG, log_REV3, "REV3", "B", "Event", "-", "-"),                                   \
        LOG_REPLAY_ROW(LOG_RSO3_MSG, log_RSO3, "RSO3", "iii", "Lat,Lon,Alt", "---", "---"),                       \
        LOG_REPLAY_ROW(LOG_RISH_MSG, log_RISH, "RISH", "HBBfBB", "LR,PG,PA,LD,AC,GC", "------", "------"),         \
        LOG_REPLAY_ROW(LOG_RISI_MSG, log_RISI, "RISI", "ffffffffBB", "DVX,DVY,DVZ,DAX,DAY,DAZ,DVDT,DADT,Flags,I",  \
                       "---------#", "----------"),                                                              \
        LOG_REPLAY_ROW(LOG_RBRH_MSG, log_RBRH, "RBRH", "BB", "Primary,NumInst", "--", "--"),                      \
        LOG_REPLAY_ROW(LOG_RBRI_MSG, log_RBRI, "RBRI", "IfBB", "LastUpdate,Alt,H,I", "---#", "----"),              \
        LOG_REPLAY_ROW(LOG_RRNH_MSG, log_RRNH, "RRNH", "hhB", "GCl,MaxD,NumSensors", "---", "---"),               \
        LOG_REPLAY_ROW(LOG_RRNI_MSG, log_RRNI, "RRNI", "fffHBBB", "PX,PY,PZ,Dist,Orient,Status,I", "------#",     \
                       "-------"),                                                                               \
        LOG_REPLAY_ROW(LOG_RGPH_MSG, log_RGPH, "RGPH", "BB", "NumInst,Primary", "--", "--"),                      \
        LOG_REPLAY_ROW(LOG_RGPI_MSG, log_RGPI, "RGPI", "ffffBBBB", "OX,OY,OZ,Lg,Flags,Stat,NSats,I", "-------#",  \
                       "--------"),                                                                              \
        LOG_REPLAY_ROW(LOG_RGPJ_MSG, log_RGPJ, "RGPJ", "IffffffIiiiffHB",                                         \
                       "TS,VX,VY,VZ,SA,Y,YA,YT,Lat,Lon,Alt,HA,VA,HD,I", "--------------#", "---------------"),   \
        LOG_REPLAY_ROW(LOG_RMGH_MSG, log_RMGH, "RMGH", "fBBBBBBB", "Dec,Avail,NumInst,AutoDec,NumEna,LOE,C,FUsable", \
                       "--------", "--------"),                                                                  \
        LOG_REPLAY_ROW(LOG_RMGI_MSG, log_RMGI, "RMGI", "IffffffBBBB", "LU,OX,OY,OZ,FX,FY,FZ,UFY,H,HSF,I",         \
                       "----------#", "-----------"),                                                            \
        LOG_REPLAY_ROW(LOG_RASH_MSG, log_RASH, "RASH", "BB", "Primary,NumInst", "--", "--"),                      \
        LOG_REPLAY_ROW(LOG_RASI_MSG, log_RASI, "RASI", "fIBBB", "pd,UpdateMS,H,Use,I", "----#", "-----"),          \
        LOG_REPLAY_ROW(LOG_RVOH_MSG, log_RVOH, "RVOH", "fffIBB", "OX,OY,OZ,Del,H,Ena", "------", "------"),       \
        LOG_REPLAY_ROW(LOG_ROFH_MSG, log_ROFH, "ROFH", "ffffIffffB", "FX,FY,GX,GY,Tms,PX,PY,PZ,HgtOvr,Qual",      \
                       "----------", "----------"),                                                              \
        LOG_REPLAY_ROW(LOG_REPH_MSG, log_REPH, "REPH", "fffffffffIIH", "PX,PY,PZ,Q1,Q2,Q3,Q4,PEr,AEr,TS,RT,D",    \
                       "------------", "------------"),                                                          \
        LOG_REPLAY_ROW(LOG_REVH_MSG, log_REVH, "REVH", "ffffIH", "VX,VY,VZ,Er,TS,D", "------", "------"),         \
        LOG_REPLAY_ROW(LOG_RBOH_MSG, log_RBOH, "RBOH", "ffffffffIfffH", "Q,DPX,DPY,DPZ,DAX,DAY,DAZ,DT,TS,OX,OY,OZ,D", \
                       "-------------", "-------------")
