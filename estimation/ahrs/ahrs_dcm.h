#pragma once

// The direction-cosine-matrix estimator: it integrates the primary gyro into a rotation
// matrix, keeps the matrix orthonormal and corrects its roll and pitch drift from the
// accelerometers (compared with the GPS acceleration when armed) and its yaw drift from
// the compass or the GPS course. It dead-reckons a position from the last GPS fix. It
// runs beside the Kalman filter on every pass and serves when the filter cannot.

#include <stdint.h>

#include "core/param/param.h"
#include "estimation/ahrs/ahrs_backend.h"
#include "estimation/ahrs/ahrs_sensors.h"

class NV_AHRS;

class NV_AHRS_DCM : public NV_AHRS_Backend {
public:
    static constexpr uint8_t MAX_ACCELS = 2;

    NV_AHRS_DCM(NV_AHRS &front, NV_Float &kp_yaw, NV_Float &kp, NV_Float &gps_gain, NV_Float &beta,
                NV_Int8 &gps_minsats, NV_Int8 &gps_use);

    void update() override;
    void get_results(Estimates &results) override;
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const override;
    void reset_gyro_drift() override;
    // Without recovery (at start-up, or disarmed) the attitude is levelled from the
    // accelerometer, waiting up to 20 samples for it to read about 1 g. Armed, a reset
    // never waits: it keeps the present attitude.
    void reset(bool recover_eulers) override;
    using NV_AHRS_Backend::reset;

    bool wind_estimate(Vector3f &wind) const override;
    bool airspeed_estimate(float &airspeed) const override;
    bool airspeed_estimate(uint8_t index, float &airspeed) const override;
    bool get_unconstrained_airspeed_estimate(uint8_t index, float &airspeed) const;
    Vector2f groundspeed_vector() override;
    bool get_velocity_NED(Vector3f &vec) const override;
    bool get_vert_pos_rate_D(float &velocity) const override;
    bool get_location(Location &loc) const;
    bool get_origin(Location &ret) const override;
    bool get_relative_position_NED_origin(Vector3f &vec) const override;
    bool get_relative_position_NE_origin(Vector2f &pos_ne) const override;
    bool get_relative_position_D_origin(float &pos_d) const override;
    bool use_compass() override;
    // The compass can give yaw.
    bool yaw_source_available() const;
    bool get_quaternion(Quaternion &quat) const override;
    bool healthy() const override;
    void get_control_limits(float &ground_speed_limit, float &gain_scaler) const override;

    // Copies roll, pitch and yaw into the record that survives a watchdog reset.
    void backup_attitude();

    // The autopilot body's rotation and the averages of the correction errors.
    const Matrix3f &get_dcm_matrix() const { return _dcm_matrix; }
    float get_error_rp() const { return _error_rp; }
    float get_error_yaw() const { return _error_yaw; }
    bool have_initial_yaw() const { return _have_initial_yaw; }

    // The correction gain at a spin rate (rad/s), and the yaw gain at a horizontal
    // earth-frame acceleration (m/s^2).
    static float P_gain(float spin_rate);
    static float yaw_gain(float horizontal_accel);

private:
    NV_AHRS_Sensors &sensors() const;
    void matrix_update();
    void normalize();
    bool renorm(const Vector3f &a, Vector3f &result);
    void check_matrix();
    void level_from_accel(bool may_wait);
    void drift_correction(float deltat, const NV_AHRS_Sensors::GpsFix &gps);
    void drift_correction_yaw(const NV_AHRS_Sensors::GpsFix &gps);
    float yaw_error_compass();
    Vector3f ra_delayed(uint8_t instance, const Vector3f &ra);
    bool use_compass(const NV_AHRS_Sensors::GpsFix &gps);
    bool have_gps(const NV_AHRS_Sensors::GpsFix &gps) const;
    bool use_fast_gains() const;
    void log_attitude();

    NV_AHRS &_front;
    NV_Float &_kp_yaw;
    NV_Float &_kp;
    NV_Float &_gps_gain;
    NV_Float &_beta;
    NV_Int8 &_gps_minsats;
    NV_Int8 &_gps_use;

    Vector3f _accel_ef;
    Matrix3f _dcm_matrix;
    Matrix3f _body_dcm_matrix;
    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;

    Vector3f _omega_P;
    Vector3f _omega_yaw_P;
    Vector3f _omega_I;
    Vector3f _omega_I_sum;
    float _omega_I_sum_time = 0.0f;
    Vector3f _omega;

    float _error_rp = 1.0f;
    float _error_yaw = 1.0f;

    uint32_t _compass_last_update_us = 0;
    uint32_t _gps_last_update_ms = 0;
    bool _have_initial_yaw = false;
    float _last_declination = 0.0f;
    Vector2f _mag_earth{1.0f, 0.0f};

    Vector3f _ra_sum[MAX_ACCELS];
    float _ra_deltat = 0.0f;
    uint32_t _ra_sum_start_ms = 0;
    Vector3f _ra_delay_buffer[MAX_ACCELS];
    uint8_t _active_accel_instance = 0;

    Vector3f _last_velocity;
    bool _have_gps_lock = false;
    float _last_airspeed = 0.0f;

    int32_t _last_lat = 0;
    int32_t _last_lng = 0;
    uint32_t _last_pos_ms = 0;
    float _position_offset_north = 0.0f;
    float _position_offset_east = 0.0f;
    bool _have_position = false;

    // Never estimated in this system.
    Vector3f _wind;

    Vector2f _lp;
    Vector2f _hp;
    Vector2f _last_gnd_vel_ads;

    float _cos_yaw = 1.0f;
    float _sin_yaw = 0.0f;

    uint32_t _last_startup_ms = 0;
    uint32_t _last_failure_ms = 0;
    uint32_t _last_consistent_heading_ms = 0;
    uint32_t _last_log_ms = 0;

    Location _last_origin;
};
