/*
 * Defines packed binary records together with the table rows that describe them, so that the bytes
 * written to a log can be decoded from the log itself. A record lives in three places that must
 * agree: its id in VehicleLogMessages, its packed struct, and its LOG_ROW in
 * LOG_STRUCTURE_VEHICLE, whose format letters follow the struct's fields in order. The
 * static_asserts catch a change of size, but not two swapped fields of the same width. The mask
 * bits and the numbered ids are plain constants with no state behind them.
 */
#pragma once

// The vehicle's own log records, the bits of LOG_BITMASK and the ids of the data and
// event records the vehicle writes.

#include <stdint.h>

#include "core/logger/log_structure.h"

// LOG_BITMASK: which categories of records the vehicle logs.
namespace log_bit {
// Each category is one bit, so categories combine with | and are tested with &: ATTITUDE_FAST |
// GPS is 1 + 4 = 5.
constexpr uint32_t ATTITUDE_FAST = 1U << 0;
constexpr uint32_t ATTITUDE_MED = 1U << 1;
constexpr uint32_t GPS = 1U << 2;
// The scheduler's performance record, and the radio status records.
constexpr uint32_t PM = 1U << 3;
constexpr uint32_t CTUN = 1U << 4;
constexpr uint32_t NTUN = 1U << 5;
constexpr uint32_t RCIN = 1U << 6;
constexpr uint32_t IMU = 1U << 7;
// Mission commands as they start.
constexpr uint32_t CMD = 1U << 8;
constexpr uint32_t CURRENT = 1U << 9;
constexpr uint32_t RCOUT = 1U << 10;
constexpr uint32_t OPTFLOW = 1U << 11;
constexpr uint32_t PID = 1U << 12;
constexpr uint32_t COMPASS = 1U << 13;
// Bit 14 has no name here. CAMERA is 0x8000, the highest bit that ANY covers.
constexpr uint32_t CAMERA = 1U << 15;
// From here on the bits lie above 15: MOTBATT is 0x20000, which ANY does not include and a 16-bit
// copy of the mask would lose.
constexpr uint32_t MOTBATT = 1U << 17;
constexpr uint32_t IMU_FAST = 1U << 18;
constexpr uint32_t IMU_RAW = 1U << 19;
constexpr uint32_t VIDEO_STABILISATION = 1U << 20;
constexpr uint32_t FAST_HARMONIC_NOTCH = 1U << 21;
// Any of the first sixteen categories: records written whenever anything is logged.
constexpr uint32_t ANY = 0xFFFF;
}  // namespace log_bit

// Ids of the data records (D32, DU32).
enum class LogDataID : uint8_t {
    // A log holds only the number, in the record's one-byte id, so renumbering an entry would
    // change what existing logs seem to say.
    VEHICLE_STATE = 7,
    INIT_SIMPLE_BEARING = 9,
};

// Ids of the event records the vehicle writes.
enum class LogEvent : uint8_t {
    // The values are written out one by one and leave gaps. Keep them fixed when adding an event,
    // because a log reader knows an event only by its number, and stay within the 255 that one
    // byte allows.
    ARMED = 10,
    DISARMED = 11,
    AUTO_ARMED = 15,
    LAND_COMPLETE_MAYBE = 17,
    LAND_COMPLETE = 18,
    FLIP_START = 21,
    FLIP_END = 22,
    SET_SIMPLE_ON = 26,
    SET_SIMPLE_OFF = 27,
    NOT_LANDED = 28,
    SET_SUPERSIMPLE_ON = 29,
    SAVE_TRIM = 38,
    SAVEWP_ADD_WP = 39,
    ACRO_TRAINER_OFF = 43,
    ACRO_TRAINER_LEVELING = 44,
    ACRO_TRAINER_LIMITED = 45,
    MOTORS_INTERLOCK_DISABLED = 56,
    MOTORS_INTERLOCK_ENABLED = 57,
    EKF_ALT_RESET = 60,
    LAND_CANCELLED_BY_PILOT = 61,
    EKF_YAW_RESET = 62,
    LAND_REPO_ACTIVE = 73,
    STANDBY_ENABLE = 74,
    STANDBY_DISABLE = 75,
};

// The id links a written record to its row, so it must differ from the id of every other row in
// the whole table, the libraries' included. The value 7 is not used in this enum.
enum VehicleLogMessages : uint8_t {
    LOG_CONTROL_TUNING_MSG = 0,
    LOG_DATA_INT16_MSG = 1,
    LOG_DATA_UINT16_MSG = 2,
    LOG_DATA_INT32_MSG = 3,
    LOG_DATA_UINT32_MSG = 4,
    LOG_DATA_FLOAT_MSG = 5,
    LOG_PARAMTUNE_MSG = 6,
    LOG_GUIDED_POSITION_TARGET_MSG = 8,
    LOG_SYSIDD_MSG = 9,
    LOG_SYSIDS_MSG = 10,
    LOG_GUIDED_ATTITUDE_TARGET_MSG = 11,
};

#pragma pack(push, 1)

// The header takes 3 bytes, the time 8, the parameter 1 and the three floats 12, which makes 24.
// Without the packing, the compiler would pad before time_us and before tuning_value, and the
// bytes would no longer match the format QBfff.
struct log_ParameterTuning {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t parameter;
    float tuning_value;
    float tuning_min;
    float tuning_max;
};

struct log_Control_Tuning {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float throttle_in;
    float angle_boost;
    float throttle_out;
    float throttle_hover;
    float desired_alt;
    float inav_alt;
    // An integer among floats: its row gives it the letter e and the multiplier B, while the float
    // heights have f and 0. It is therefore on another scale than inav_alt and cannot be compared
    // with it directly.
    int32_t baro_alt;
    float desired_rangefinder_alt;
    float rangefinder_alt;
    float terr_alt;
    // Both climb rates are 16-bit integers with the multiplier B, so a source value has to fit
    // -32768 to 32767 in the stored unit.
    int16_t target_climb_rate;
    int16_t climb_rate;
};

// The five data records share one shape, time, id and value, and differ only in the value's type.
// The id says which quantity the value is.
struct log_Data_Int16t {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    int16_t data_value;
};

struct log_Data_UInt16t {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    uint16_t data_value;
};

struct log_Data_Int32t {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    int32_t data_value;
};

struct log_Data_UInt32t {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    uint32_t data_value;
};

struct log_Data_Float {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    float data_value;
};

struct log_SysIdD {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float waveform_time;
    float chirp_input;
    float waveform_freq;
    float gyro_x;
    float gyro_y;
    float gyro_z;
    float accel_x;
    float accel_y;
    float accel_z;
};

struct log_SysIdS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t systemID_axis;
    float waveform_magnitude;
    float frequency_start;
    float frequency_stop;
    float time_fade_in;
    float time_const_freq;
    float time_record;
    float time_fade_out;
};

struct log_Guided_Position_Target {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t type;
    float pos_target_x;
    float pos_target_y;
    float pos_target_z;
    // This single byte sits at offset 24, between the position and the velocity, so vel_target_x
    // starts at the odd offset 25. Only the packing makes that layout possible.
    uint8_t terrain;
    float vel_target_x;
    float vel_target_y;
    float vel_target_z;
    float accel_target_x;
    float accel_target_y;
    float accel_target_z;
};

struct log_Guided_Attitude_Target {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t type;
    float roll;
    float pitch;
    float yaw;
    float roll_rate;
    float pitch_rate;
    float yaw_rate;
    float thrust;
    float climb_rate;
};

#pragma pack(pop)

// The sizes are sums of field widths without padding. One more float in log_ParameterTuning gives
// 28 and stops the build, which is the moment to extend its format, labels, units and multipliers
// too.
static_assert(sizeof(log_ParameterTuning) == 24, "PTUN");
static_assert(sizeof(log_Control_Tuning) == 55, "CTUN");
static_assert(sizeof(log_Data_Int16t) == 14, "D16");
static_assert(sizeof(log_Data_UInt16t) == 14, "DU16");
static_assert(sizeof(log_Data_Int32t) == 16, "D32");
static_assert(sizeof(log_Data_UInt32t) == 16, "DU32");
static_assert(sizeof(log_Data_Float) == 16, "DFLT");
static_assert(sizeof(log_SysIdD) == 47, "SIDD");
static_assert(sizeof(log_SysIdS) == 40, "SIDS");
static_assert(sizeof(log_Guided_Position_Target) == 49, "GUIP");
static_assert(sizeof(log_Guided_Attitude_Target) == 44, "GUIA");

// The vehicle's rows of its message table, after the libraries' rows.
#define LOG_STRUCTURE_VEHICLE                                                                                        \
    LOG_ROW(LOG_PARAMTUNE_MSG, log_ParameterTuning, "PTUN", "QBfff", "TimeUS,Param,TunVal,TunMin,TunMax", "s----",   \
            "F----", false),                                                                                         \
        LOG_ROW(LOG_CONTROL_TUNING_MSG, log_Control_Tuning, "CTUN", "Qffffffefffhh",                                 \
                "TimeUS,ThI,ABst,ThO,ThH,DAlt,Alt,BAlt,DSAlt,SAlt,TAlt,DCRt,CRt", "s----mmmmmmnn", "F----00B000BB",  \
                true),                                                                                               \
        LOG_ROW(LOG_DATA_INT16_MSG, log_Data_Int16t, "D16", "QBh", "TimeUS,Id,Value", "s--", "F--", false),          \
        LOG_ROW(LOG_DATA_UINT16_MSG, log_Data_UInt16t, "DU16", "QBH", "TimeUS,Id,Value", "s--", "F--", false),       \
        LOG_ROW(LOG_DATA_INT32_MSG, log_Data_Int32t, "D32", "QBi", "TimeUS,Id,Value", "s--", "F--", false),          \
        LOG_ROW(LOG_DATA_UINT32_MSG, log_Data_UInt32t, "DU32", "QBI", "TimeUS,Id,Value", "s--", "F--", false),       \
        LOG_ROW(LOG_DATA_FLOAT_MSG, log_Data_Float, "DFLT", "QBf", "TimeUS,Id,Value", "s--", "F--", false),          \
        LOG_ROW(LOG_SYSIDD_MSG, log_SysIdD, "SIDD", "Qfffffffff", "TimeUS,Time,Targ,F,Gx,Gy,Gz,Ax,Ay,Az",           \
                "ss-zkkkooo", "F---------", true),                                                                   \
        LOG_ROW(LOG_SYSIDS_MSG, log_SysIdS, "SIDS", "QBfffffff", "TimeUS,Ax,Mag,FSt,FSp,TFin,TC,TR,TFout",           \
                "s--ssssss", "F--------", true),                                                                     \
        LOG_ROW(LOG_GUIDED_POSITION_TARGET_MSG, log_Guided_Position_Target, "GUIP", "QBfffbffffff",                  \
                "TimeUS,Type,pX,pY,pZ,Terrain,vX,vY,vZ,aX,aY,aZ", "s-mmm-nnnooo", "F-BBB-BBBBBB", true),             \
        LOG_ROW(LOG_GUIDED_ATTITUDE_TARGET_MSG, log_Guided_Attitude_Target, "GUIA", "QBffffffff",                    \
                "TimeUS,Type,Roll,Pitch,Yaw,RollRt,PitchRt,YawRt,Thrust,ClimbRt", "s-dddkkk-n", "F-000000-0", true)
