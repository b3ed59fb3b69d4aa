#pragma once

// The inertial sensors as the filter sees them in one frame: the loop rate and period,
// the primaries and counts, per IMU the delta velocity and angle with their intervals,
// in-use and valid flags, their 20 Hz low-pass filtered acceleration and rate, and the
// IMU position offsets.

#include <stdint.h>

#include "core/math/vector3.h"
#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_InertialSensor {
public:
    static constexpr uint8_t INS_MAX_INSTANCES = 2;
    // RISI flag bits.
    static constexpr uint8_t USE_ACCEL = 1U << 0;
    static constexpr uint8_t USE_GYRO = 1U << 1;
    static constexpr uint8_t DELTA_VELOCITY_VALID = 1U << 2;
    static constexpr uint8_t DELTA_ANGLE_VALID = 1U << 3;

    NV_DAL_InertialSensor();

    // Takes the frame's snapshot from the inertial sensors and records it.
    void start_frame(NV_DAL &dal);

    uint16_t get_loop_rate_hz() const { return _RISH.loop_rate_hz; }
    float get_loop_delta_t() const { return _RISH.loop_delta_t; }
    uint8_t get_primary_gyro() const { return _RISH.primary_gyro; }
    uint8_t get_primary_accel() const { return _RISH.primary_accel; }
    uint8_t get_accel_count() const { return _RISH.accel_count; }
    uint8_t get_gyro_count() const { return _RISH.gyro_count; }

    bool use_accel(uint8_t i) const { return flag(i, USE_ACCEL); }
    bool use_gyro(uint8_t i) const { return flag(i, USE_GYRO); }
    bool get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const;
    bool get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const;
    // The 20 Hz low-pass filtered acceleration (m/s^2) and rate (rad/s).
    const Vector3f &get_accel(uint8_t i) const { return _imu[index(i)].accel_filtered; }
    const Vector3f &get_gyro(uint8_t i) const { return _imu[index(i)].gyro_filtered; }
    const Vector3f &get_imu_pos_offset(uint8_t i) const { return _imu[index(i)].pos_offset; }

    // The frame's filtered acceleration and rate from its deltas: at the end of a live
    // snapshot, and in replay once a frame's records are in.
    void update_filters();

    void handle_message(const log_RISH &msg) { _RISH = msg; }
    void handle_message(const log_RISI &msg);

    const log_RISH &RISH() const { return _RISH; }
    const log_RISI &RISI(uint8_t i) const { return _imu[index(i)].RISI; }

private:
    struct IMU {
        log_RISI RISI;
        bool RISI_failed;
        Vector3f accel_filtered;
        Vector3f gyro_filtered;
        Vector3f pos_offset;
    };

    static uint8_t index(uint8_t i) { return i < INS_MAX_INSTANCES ? i : 0; }
    bool flag(uint8_t i, uint8_t bit) const { return (_imu[index(i)].RISI.flags & bit) != 0; }
    void update_filter(IMU &imu);

    log_RISH _RISH{};
    bool _RISH_failed = false;
    IMU _imu[INS_MAX_INSTANCES]{};
    float _alpha = 0.0f;  // of the 20 Hz filter, once the loop period is known
};
