#pragma once

// The GPS library's fixed log records: one GPS and one GPA record per receiver update
// (and per new blended fix); the u-blox receivers' monitor records and, when asked for,
// their raw measurements.

#include <stdint.h>

#include "core/logger/log_structure.h"

constexpr uint8_t LOG_GPS_MSG = 90;
constexpr uint8_t LOG_GPA_MSG = 91;
constexpr uint8_t LOG_GPS_RAW_MSG = 92;
constexpr uint8_t LOG_GPS_RAWH_MSG = 93;
constexpr uint8_t LOG_GPS_RAWS_MSG = 94;
constexpr uint8_t LOG_GPS_UBX1_MSG = 95;
constexpr uint8_t LOG_GPS_UBX2_MSG = 96;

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

// The receiver's antenna and jamming monitor.
struct log_Ubx1 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t noise_per_ms;
    uint8_t jam_ind;
    uint8_t a_power;
    uint16_t agc_cnt;
    uint32_t config;  // the unconfigured-message mask
};

// The receiver's I and Q imbalance and magnitude.
struct log_Ubx2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    int8_t ofs_i;
    uint8_t mag_i;
    int8_t ofs_q;
    uint8_t mag_q;
};

// One satellite of a raw measurement (older receivers).
struct log_GPS_RAW {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int32_t itow;  // ms
    int16_t week;
    uint8_t num_sv;
    uint8_t sv;
    double cp_mes;  // cycles
    double pr_mes;  // m
    float do_mes;  // Hz
    int8_t mes_qi;
    int8_t cno;
    uint8_t lli;
};

// The header of a raw measurement, then one record per signal.
struct log_GPS_RAWH {
    LOG_PACKET_HEADER
    uint64_t time_us;
    double rcv_time;  // s, receiver time of week
    uint16_t week;
    int8_t leap_s;
    uint8_t num_meas;
    uint8_t rec_stat;
};

struct log_GPS_RAWS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    double pr_mes;  // m
    double cp_mes;  // cycles
    float do_mes;  // Hz
    uint8_t gnss_id;
    uint8_t sv_id;
    uint8_t freq_id;
    uint16_t locktime;  // ms
    uint8_t cno;
    uint8_t pr_stdev;
    uint8_t cp_stdev;
    uint8_t do_stdev;
    uint8_t trk_stat;
};
#pragma pack(pop)

static_assert(sizeof(log_GPS) == 51, "GPS");
static_assert(sizeof(log_GPA) == 39, "GPA");
static_assert(sizeof(log_Ubx1) == 22, "UBX1");
static_assert(sizeof(log_Ubx2) == 16, "UBX2");
static_assert(sizeof(log_GPS_RAW) == 42, "GRAW");
static_assert(sizeof(log_GPS_RAWH) == 24, "GRXH");
static_assert(sizeof(log_GPS_RAWS) == 41, "GRXS");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_GPS                                                                                          \
    LOG_ROW(LOG_GPS_MSG, log_GPS, "GPS", "QBBIHBHLLiffffB",                                                        \
            "TimeUS,I,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt,Spd,GCrs,VZ,Yaw,U", "s#-s-S-DUmnhnh-",                 \
            "F--C--BGGB-----", false),                                                                             \
        LOG_ROW(LOG_GPA_MSG, log_GPA, "GPA", "QBHHHHfBIHfHH",                                                      \
                "TimeUS,I,VDop,HAcc,VAcc,SAcc,YAcc,VV,SMS,Delta,Und,RTCMFU,RTCMFD", "s#-mmnd-ssm--",               \
                "F-BBBB--CC---", false),                                                                                                          \
        LOG_ROW(LOG_GPS_UBX1_MSG, log_Ubx1, "UBX1", "QBHBBHI", "TimeUS,Instance,noisePerMS,jamInd,aPower,agcCnt,config", \
                "s#-----", "F------", false),                                                                      \
        LOG_ROW(LOG_GPS_UBX2_MSG, log_Ubx2, "UBX2", "QBbBbB", "TimeUS,Instance,ofsI,magI,ofsQ,magQ", "s#----",      \
                "F-----", false),                                                                                  \
        LOG_ROW(LOG_GPS_RAW_MSG, log_GPS_RAW, "GRAW", "QihBBddfbbB",                                               \
                "TimeUS,WkMS,Week,numSV,sv,cpMes,prMes,doMes,mesQI,cno,lli", "ss-S-------", "FC---------", false), \
        LOG_ROW(LOG_GPS_RAWH_MSG, log_GPS_RAWH, "GRXH", "QdHbBB", "TimeUS,rcvTime,week,leapS,numMeas,recStat",     \
                "ss-s--", "F-----", false),                                                                        \
        LOG_ROW(LOG_GPS_RAWS_MSG, log_GPS_RAWS, "GRXS", "QddfBBBHBBBBB",                                           \
                "TimeUS,prMes,cpMes,doMes,gnss,sv,freq,lock,cno,prD,cpD,doD,trk", "s------s-----", "F------C-----", \
                false)
