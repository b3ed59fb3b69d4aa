#pragma once

// The interface of an estimator behind the attitude reference, as the reference asks
// it; the direction-cosine estimator is its one implementation.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"

class NV_AHRS_Backend {
public:
    // What an estimator gives after its update.
    struct Estimates {
        float roll_rad = 0.0f;
        float pitch_rad = 0.0f;
        float yaw_rad = 0.0f;
        Matrix3f dcm_matrix;
        Vector3f gyro_estimate;  // rad/s, drift corrected
        Vector3f gyro_drift;     // rad/s
        Vector3f accel_ef;       // m/s^2, earth frame
        Vector3f accel_bias;     // m/s^2
        Location location;
        bool location_valid = false;
    };

    NV_AHRS_Backend() = default;
    NV_AHRS_Backend(const NV_AHRS_Backend &) = delete;
    NV_AHRS_Backend &operator=(const NV_AHRS_Backend &) = delete;
    virtual ~NV_AHRS_Backend() = default;

    virtual void update() = 0;
    virtual void get_results(Estimates &results) = 0;
    // False with the failure text in `failure_msg`.
    virtual bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const = 0;
    virtual void reset_gyro_drift() = 0;
    // Recovers the present attitude when asked and possible.
    virtual void reset(bool recover_eulers) = 0;
    void reset() { reset(false); }

    virtual bool wind_estimate(Vector3f &wind) const = 0;
    virtual bool airspeed_estimate(float &airspeed) const = 0;
    virtual bool airspeed_estimate(uint8_t index, float &airspeed) const = 0;
    virtual Vector2f groundspeed_vector() = 0;
    virtual bool get_velocity_NED(Vector3f &vec) const = 0;
    virtual bool get_vert_pos_rate_D(float &velocity) const = 0;
    virtual bool get_origin(Location &ret) const = 0;
    virtual bool get_relative_position_NED_origin(Vector3f &vec) const = 0;
    virtual bool get_relative_position_NE_origin(Vector2f &pos_ne) const = 0;
    virtual bool get_relative_position_D_origin(float &pos_d) const = 0;
    virtual bool use_compass() = 0;
    virtual bool get_quaternion(Quaternion &quat) const = 0;
    virtual bool healthy() const = 0;
    // Ground-speed limit (m/s) and the navigation gain scaler.
    virtual void get_control_limits(float &ground_speed_limit, float &gain_scaler) const = 0;
};
