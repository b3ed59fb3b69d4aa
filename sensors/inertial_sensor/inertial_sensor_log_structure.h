/*
 * Defines packed structs whose bytes go to the logger as they stand, so the memory layout of each
 * struct is its log format. A struct opens with the packet header that carries its message id,
 * followed by the time of writing. The table macro at the end pairs each id with its struct, a
 * format string, labels, units and multipliers, in field order. A change to a field therefore has
 * to be made in the struct, its size assertion and its row together.
 */
#pragma once

// The inertial front end's fixed log records: IMU state and vibration per instance, raw
// accel and gyro samples, and the batch sampler's header and data records.

#include <stdint.h>

#include "core/logger/log_structure.h"

// The id alone tells ACC from GYR, since both use the same struct, so no two records may share a
// number.
constexpr uint8_t LOG_ACC_MSG = 161;
constexpr uint8_t LOG_GYR_MSG = 162;
constexpr uint8_t LOG_IMU_MSG = 163;
constexpr uint8_t LOG_ISBH_MSG = 164;
constexpr uint8_t LOG_ISBD_MSG = 165;
constexpr uint8_t LOG_VIBE_MSG = 166;

// Values of each axis in one batch data record.
constexpr uint8_t LOG_ISBD_VALUES = 32;

#pragma pack(push, 1)
struct log_IMU {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float gyro_x, gyro_y, gyro_z;     // rad/s
    float accel_x, accel_y, accel_z;  // m/s^2
    uint32_t gyro_error;
    uint32_t accel_error;
    float temperature;  // degC
    uint8_t gyro_health;
    uint8_t accel_health;
    uint16_t gyro_rate;  // Hz
    uint16_t accel_rate;
};

struct log_VIBE {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t imu;
    float vibe_x, vibe_y, vibe_z;
    uint32_t clipping;
};

// One raw gyro (GYR) or accel (ACC) sample.
struct log_RawSample {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint64_t sample_us;
    float x, y, z;
};

struct log_ISBH {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t seqno;
    uint8_t sensor_type;  // 0 accel, 1 gyro
    uint8_t instance;
    uint16_t multiplier;
    uint16_t sample_count;
    uint64_t sample_us;
    float sample_rate_hz;
};

struct log_ISBD {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // Logged under the label N, the same label as the sequence number in ISBH, while seqno below
    // has a label of its own.
    uint16_t isb_seqno;
    uint16_t seqno;
    int16_t x[LOG_ISBD_VALUES];
    int16_t y[LOG_ISBD_VALUES];
    int16_t z[LOG_ISBD_VALUES];
};
#pragma pack(pop)

// The sizes hold only with packing, as padding would otherwise align the 64-bit times. IMU, for
// example, is 3 bytes of header, 8 of time, 1 of instance, 24 of axes, 8 of error counts, 4 of
// temperature, 2 of health and 4 of rates: 54.
static_assert(sizeof(log_IMU) == 54, "IMU");
static_assert(sizeof(log_VIBE) == 28, "VIBE");
static_assert(sizeof(log_RawSample) == 32, "GYR, ACC");
static_assert(sizeof(log_ISBH) == 31, "ISBH");
static_assert(sizeof(log_ISBD) == 207, "ISBD");

// The rows of the vehicle's message table for the records above.
#define LOG_STRUCTURE_INERTIAL_SENSOR                                                                              \
    LOG_ROW(LOG_ACC_MSG, log_RawSample, "ACC", "QBQfff", "TimeUS,I,SampleUS,AccX,AccY,AccZ", "s#sooo", "F-F000",   \
            false),                                                                                               \
        LOG_ROW(LOG_GYR_MSG, log_RawSample, "GYR", "QBQfff", "TimeUS,I,SampleUS,GyrX,GyrY,GyrZ", "s#sEEE",        \
                "F-F000", false),                                                                                 \
        LOG_ROW(LOG_IMU_MSG, log_IMU, "IMU", "QBffffffIIfBBHH",                                                   \
                "TimeUS,I,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,EG,EA,T,GH,AH,GHz,AHz", "s#EEEooo--O--zz",                \
                "F-000000--0--00", false),                                                                        \
        LOG_ROW(LOG_VIBE_MSG, log_VIBE, "VIBE", "QBfffI", "TimeUS,IMU,VibeX,VibeY,VibeZ,Clip", "s#ooo-",          \
                "F-000-", false),                                                                                 \
        LOG_ROW(LOG_ISBH_MSG, log_ISBH, "ISBH", "QHBBHHQf", "TimeUS,N,type,instance,mul,smp_cnt,SampleUS,smp_rate", \
                "s-----sz", "F-----F0", false),                                                                   \
        LOG_ROW(LOG_ISBD_MSG, log_ISBD, "ISBD", "QHHaaa", "TimeUS,N,seqno,x,y,z", "s-----", "F-----", false)
