#pragma once

// The attitude seen from a body frame pitched against the board, for a vehicle whose
// controllers fly in another frame than the board's: its rotation, gyro, Euler angles
// and their trigonometry. The reference creates it and updates it at the end of its own
// update, under its semaphore.

#include <stdint.h>

#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"

class NV_AHRS;

class NV_AHRS_View {
public:
    // What the RATE and ATSC records take from the attitude and position controllers
    // and the motors.
    struct RateLog {
        Vector3f rate_target_rads;   // the attitude controller's body-rate target, rad/s
        Vector3f motor_rpy;          // the motors' roll, pitch and yaw commands
        float accel_z_target_cmss;   // the position controller's vertical acceleration target, up
        float throttle_filtered;     // the motors' filtered throttle
        float throttle_slew;         // the motors' throttle slew value
        Vector3f angle_p_scale;      // the attitude controller's scales, (1, 1, 1) when unscaled
        Vector3f pd_scale;
    };

    NV_AHRS_View(NV_AHRS &ahrs, Rotation rotation, float pitch_trim_deg = 0.0f);
    virtual ~NV_AHRS_View() = default;
    NV_AHRS_View(const NV_AHRS_View &) = delete;
    NV_AHRS_View &operator=(const NV_AHRS_View &) = delete;

    void update();

    // The view rotation times the reference's newest gyro sample with its drift
    // correction.
    Vector3f get_gyro_latest() const;
    const Vector3f &get_gyro() const { return _gyro; }
    const Matrix3f &get_rotation_body_to_ned() const { return _rot_body_to_ned; }
    float get_roll() const { return _roll; }
    float get_pitch() const { return _pitch; }
    float get_yaw() const { return _yaw; }
    int32_t roll_sensor() const { return _roll_sensor; }
    int32_t pitch_sensor() const { return _pitch_sensor; }
    int32_t yaw_sensor() const { return _yaw_sensor; }
    float cos_roll() const { return _cos_roll; }
    float cos_pitch() const { return _cos_pitch; }
    float cos_yaw() const { return _cos_yaw; }
    float sin_roll() const { return _sin_roll; }
    float sin_pitch() const { return _sin_pitch; }
    float sin_yaw() const { return _sin_yaw; }
    NV_AHRS &ahrs() const { return _ahrs; }

    // RATE, and ATSC when a scale is not (1, 1, 1).
    void Write_Rate(const RateLog &rates) const;

private:
    NV_AHRS &_ahrs;
    Matrix3f _rot_view;
    Matrix3f _rot_view_T;
    Matrix3f _rot_body_to_ned;
    Vector3f _gyro;
    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;
    int32_t _roll_sensor = 0;
    int32_t _pitch_sensor = 0;
    int32_t _yaw_sensor = 0;
    float _cos_roll = 1.0f;
    float _cos_pitch = 1.0f;
    float _cos_yaw = 1.0f;
    float _sin_roll = 0.0f;
    float _sin_pitch = 0.0f;
    float _sin_yaw = 0.0f;
    float _y_angle = 0.0f;     // deg, of the rotation
    float _pitch_trim = 0.0f;  // deg
};
