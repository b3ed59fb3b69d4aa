/*
 * Defines the binary layout of the filter's log records, their message ids and the table rows that
 * describe them to a log reader. Each row repeats its struct as a format string with one letter
 * per field after the header, followed by labels, units and multipliers in the same order. A
 * change to a field's type or position therefore has to be made in the struct and in all the
 * strings of its row together.
 */
#pragma once

// The filter's records, one set per lane with the lane's number in C. Integer fields
// saturate at their type's limits. Units as declared in the rows below: angles in
// centidegrees (c fields x 0.01 deg), biases in centidegrees/s and cm/s/s, wind and
// innovations in cm/s or cm, fields in milligauss, the test ratios' roots x 100.

#include <stdint.h>

#include "core/logger/log_structure.h"

// The id links a written record to its row. XKV1 and XKV2 share one struct, so there the id alone
// tells which half of the values a record holds.
constexpr uint8_t LOG_XKF1_MSG = 44;
constexpr uint8_t LOG_XKF2_MSG = 45;
constexpr uint8_t LOG_XKF3_MSG = 46;
constexpr uint8_t LOG_XKF4_MSG = 47;
constexpr uint8_t LOG_XKF5_MSG = 48;
constexpr uint8_t LOG_XKFM_MSG = 50;
constexpr uint8_t LOG_XKFS_MSG = 51;
constexpr uint8_t LOG_XKQ_MSG = 52;
constexpr uint8_t LOG_XKT_MSG = 53;
constexpr uint8_t LOG_XKV1_MSG = 55;
constexpr uint8_t LOG_XKV2_MSG = 56;

#pragma pack(push, 1)
// Packed to one byte, so time_us sits directly after the 3-byte header, at offset 3, with no
// padding. Multi-byte fields can be unaligned; copy them out rather than taking pointers to them.
struct log_XKF1 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t roll;   // cdeg
    int16_t pitch;  // cdeg
    // Unsigned because 35999 exceeds the int16_t limit of 32767; roll and pitch stay within the
    // signed range.
    uint16_t yaw;   // cdeg, 0..35999
    float velN;
    float velE;
    float velD;
    float posD_dot;
    float posN;
    float posE;
    float posD;
    // A rate of 1.5 deg/s is stored as 150; the type's limit is 327.67 deg/s.
    int16_t gyrX;  // cdeg/s
    int16_t gyrY;
    int16_t gyrZ;
    // 32 bits wide, since an int16_t in centimetres would end at 327.67 m.
    int32_t originHgt;  // cm
};

// Mixes two integer scales: accelerations and wind are hundredths (format letter c), while the
// magnetic fields are whole milligauss (letter h).
struct log_XKF2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t accX;  // cm/s/s
    int16_t accY;
    int16_t accZ;
    int16_t windN;  // cm/s
    int16_t windE;
    int16_t magN;  // mgauss
    int16_t magE;
    int16_t magD;
    int16_t magX;
    int16_t magY;
    int16_t magZ;
    // The three floats are stored unscaled, so they neither round to hundredths nor saturate as
    // the integer fields do.
    float innovDragX;
    float innovDragY;
    float innovSideslip;
};

// Innovations are signed: -1.5 m/s is stored as -150 and -1.5 m also as -150, the unit coming from
// the row. The magnetometer ones use whole milligauss instead.
struct log_XKF3 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    int16_t innovVN;  // cm/s
    int16_t innovVE;
    int16_t innovVD;
    int16_t innovPN;  // cm
    int16_t innovPE;
    int16_t innovPD;
    int16_t innovMX;  // mgauss
    int16_t innovMY;
    int16_t innovMZ;
    // A difference within 180 degrees either way is at most 18000 in size, so it fits a signed
    // field, unlike the full-circle yaw in XKF1.
    int16_t innovYaw;  // cdeg
    int16_t innovVT;   // cm/s
    float rerr;
    float errorScore;
};

// Scaled ratios come first, then unscaled floats, then status words of different widths, which the
// row spells as H, B, I, H and b.
struct log_XKF4 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    // A root of 1.0 is stored as 100 and one of 0.25 as 25; values above 327.67 saturate.
    int16_t sqrtvarV;  // x100
    int16_t sqrtvarP;
    int16_t sqrtvarH;
    int16_t sqrtvarM;
    int16_t sqrtvarVT;
    float tiltErr;  // rad
    float offsetNorth;
    float offsetEast;
    uint16_t faults;
    uint8_t timeouts;
    uint32_t solution;
    uint16_t gps;
    // Signed, matching the lower-case b in the row; the lane number in core is unsigned.
    int8_t primary;
};

struct log_XKF5 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint8_t normInnov;
    // Thousandths rather than hundredths: 0.25 is stored as 250, and the limit is 32.767.
    int16_t FIX;  // x1000
    int16_t FIY;
    int16_t AFI;
    // Signed centimetres reach 327.67 m either way.
    int16_t HAGL;    // cm
    int16_t offset;  // cm
    int16_t RI;      // cm
    // Unsigned, which doubles the reach to 655.35 m but cannot express a value below zero.
    uint16_t meaRng;  // cm
    uint16_t errHAGL;  // cm
    float angErr;
    float velErr;
    float posErr;
};

// One byte of state followed by four unscaled floats, matching BBffff after the time.
struct log_XKFM {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint8_t ongroundnotmoving;
    float gyro_length_ratio;
    float accel_length_diff;
    float gyro_diff_ratio;
    float accel_diff_ratio;
};

// Six single bytes follow the time, the lane number included, so each index can reach 255.
struct log_XKFS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint8_t mag_index;
    uint8_t baro_index;
    uint8_t gps_index;
    uint8_t airspeed_index;
    uint8_t source_set;
};

// Four unscaled floats, so the 0.01 degree steps of the angles in XKF1 do not apply here.
struct log_XKQ {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    float q1;
    float q2;
    float q3;
    float q4;
};

struct log_XKV {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    // Half of a set of 24: XKV1 labels these V00 to V11 and XKV2 labels them V12 to V23, so
    // element 3 is V03 in one and V15 in the other.
    float v[12];
};

// Four minimum and maximum pairs after the count. All eight are floats, so swapping two would
// change neither the size nor the format string, only make the labels wrong.
struct log_XKT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t core;
    uint32_t timing_count;
    float dtIMUavg_min;
    float dtIMUavg_max;
    float dtEKFavg_min;
    float dtEKFavg_max;
    float delAngDT_min;
    float delAngDT_max;
    float delVelDT_min;
    float delVelDT_max;
};
#pragma pack(pop)

// The fields of XKF1 take 53 bytes and the header 3, giving 56. XKF4 is 41 + 3 and XKV 57 + 3. The
// checks catch padding or a changed width, but not two fields swapped, which keeps the size and
// breaks the match with the row.
static_assert(sizeof(log_XKF1) == 56, "XKF1");
static_assert(sizeof(log_XKF4) == 44, "XKF4");
static_assert(sizeof(log_XKV) == 60, "XKV");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_EKF3                                                                                      \
    LOG_ROW(LOG_XKF1_MSG, log_XKF1, "XKF1", "QBccCfffffffccce",                                                 \
            "TimeUS,C,Roll,Pitch,Yaw,VN,VE,VD,dPD,PN,PE,PD,GX,GY,GZ,OH", "s#ddhnnnnmmmkkkm",                     \
            "F-BBB0000000BBBB", false),                                                                         \
        LOG_ROW(LOG_XKF2_MSG, log_XKF2, "XKF2", "QBccccchhhhhhfff",                                             \
                "TimeUS,C,AX,AY,AZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,IDX,IDY,IS", "s#ooonnGGGGGG---",                   \
                "F-BBBBBCCCCCC000", false),                                                                     \
        LOG_ROW(LOG_XKF3_MSG, log_XKF3, "XKF3", "QBcccccchhhccff",                                              \
                "TimeUS,C,IVN,IVE,IVD,IPN,IPE,IPD,IMX,IMY,IMZ,IYAW,IVT,RErr,ErSc", "s#nnnmmmGGGdn--",           \
                "F-BBBBBBCCCBB00", false),                                                                      \
        LOG_ROW(LOG_XKF4_MSG, log_XKF4, "XKF4", "QBcccccfffHBIHb",                                              \
                "TimeUS,C,SV,SP,SH,SM,SVT,errRP,OFN,OFE,FS,TS,SS,GPS,PI", "s#------mm-----",                    \
                "F-BBBBB000-----", false),                                                                     \
        LOG_ROW(LOG_XKF5_MSG, log_XKF5, "XKF5", "QBBhhhcccCCfff",                                               \
                "TimeUS,C,NI,FIX,FIY,AFI,HAGL,offset,RI,rng,Herr,eAng,eVel,ePos", "s#-EEEmmmmmrnm",             \
                "F-0CCCBBBBB000", false),                                                                       \
        LOG_ROW(LOG_XKFM_MSG, log_XKFM, "XKFM", "QBBffff", "TimeUS,C,OGNM,GLR,ALR,GDR,ADR", "s#-----",         \
                "F------", false),                                                                              \
        LOG_ROW(LOG_XKFS_MSG, log_XKFS, "XKFS", "QBBBBBB", "TimeUS,C,MI,BI,GI,AI,SS", "s#-----", "F------",    \
                false),                                                                                         \
        LOG_ROW(LOG_XKQ_MSG, log_XKQ, "XKQ", "QBffff", "TimeUS,C,Q1,Q2,Q3,Q4", "s#????", "F-????", false),    \
        LOG_ROW(LOG_XKT_MSG, log_XKT, "XKT", "QBIffffffff",                                                     \
                "TimeUS,C,Cnt,IMUMin,IMUMax,EKFMin,EKFMax,AngMin,AngMax,VMin,VMax", "s#-ssssssss",              \
                "F-000000000", false),                                                                          \
        LOG_ROW(LOG_XKV1_MSG, log_XKV, "XKV1", "QBffffffffffff",                                                \
                "TimeUS,C,V00,V01,V02,V03,V04,V05,V06,V07,V08,V09,V10,V11", "s#------------",                   \
                "F-------------", false),                                                                       \
        LOG_ROW(LOG_XKV2_MSG, log_XKV, "XKV2", "QBffffffffffff",                                                \
                "TimeUS,C,V12,V13,V14,V15,V16,V17,V18,V19,V20,V21,V22,V23", "s#------------",                   \
                "F-------------", false)
