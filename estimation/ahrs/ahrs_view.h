#pragma once

// The attitude seen from a body frame pitched against the board, for a vehicle whose
// controllers fly in another frame than the board's: its rotation, gyro, Euler angles
// and their trigonometry. The reference creates it and updates it at the end of its own
// update, under its semaphore.

#include <stdint.h>

#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "estimation/ahrs/ahrs_attitude.h"

class NV_AHRS;

class NV_AHRS_View : public NV_AHRS_Attitude {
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
    NV_AHRS &ahrs() const { return _ahrs; }

    // RATE, and ATSC when a scale is not (1, 1, 1).
    void Write_Rate(const RateLog &rates) const;

private:
    NV_AHRS &_ahrs;
    Matrix3f _rot_view;
    Matrix3f _rot_view_T;
    Matrix3f _rot_body_to_ned;
    Vector3f _gyro;
    float _y_angle = 0.0f;     // deg, of the rotation
    float _pitch_trim = 0.0f;  // deg
};
