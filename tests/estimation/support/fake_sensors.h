// Sensor front ends as the attitude reference reads them, set by the test: a board whose
// true attitude and rates give the inertial samples and the compass field, a GPS fix and
// a barometer. Every pass lasts `dt`; a wait for an inertial sample sleeps that long.
#pragma once

#include <stdint.h>

#include <functional>

#include "estimation/ahrs/ahrs_sensors.h"

namespace ahrs_test {

class FakeSensors : public NV_AHRS_Sensors {
public:
    static constexpr uint8_t IMUS = 2;

    // The board at an attitude (degrees), turning at body rates (rad/s) and accelerating
    // (m/s^2 NED besides gravity): both IMUs and the compass follow.
    void set_truth(float roll_deg, float pitch_deg, float yaw_deg, const Vector3f &rates = Vector3f(),
                   const Vector3f &accel_ned = Vector3f());
    // Every IMU reads this specific force (m/s^2, body axes).
    void set_accel(const Vector3f &accel);

    void ins_update() override { updates++; }
    void ins_wait_for_sample() override;
    float ins_delta_time() const override { return dt; }
    uint8_t ins_primary_gyro() const override { return 0; }
    uint8_t ins_primary_accel() const override { return 0; }
    uint8_t ins_accel_count() const override { return IMUS; }
    bool ins_use_accel(uint8_t i) const override { return i < IMUS && accel_healthy[i]; }
    bool ins_gyro_healthy(uint8_t i) const override { return i < IMUS && gyro_healthy[i]; }
    bool ins_accel_healthy(uint8_t i) const override { return i < IMUS && accel_healthy[i]; }
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &delta_t) const override;
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &delta_t) const override;
    Vector3f ins_gyro(uint8_t i) const override { return i < IMUS ? gyro[i] : Vector3f(); }
    Vector3f ins_accel(uint8_t i) const override { return i < IMUS ? accel[i] : Vector3f(); }

    bool compass_use_for_yaw() const override { return compass_for_yaw; }
    bool compass_calibrating() const override { return false; }
    uint32_t compass_last_update_usec() const override { return compass_us; }
    bool compass_read() override { return compass_for_yaw; }
    float compass_heading(const Matrix3f &body_to_ned) const override;
    Vector3f compass_field() const override { return field; }
    float compass_declination() const override { return declination; }

    void gps_fix(GpsFix &fix) const override { fix = gps; }

    bool baro_healthy() const override { return baro_ok; }
    float baro_altitude() const override { return baro_alt; }
    float baro_climb_rate() const override { return climb_rate; }
    float eas2tas() const override { return 1.0f; }

    uint8_t airspeed_primary() const override { return 0; }
    bool airspeed_enabled(uint8_t) const override { return false; }
    bool airspeed_healthy(uint8_t) const override { return false; }
    float airspeed(uint8_t) const override { return 0.0f; }

    void set_board_orientation(Rotation rotation) override { orientation = rotation; }

    // A new compass sample (its time moves on by one pass).
    void new_compass_sample() { compass_us += uint32_t(dt * 1e6f); }
    // A new GPS fix now, at a ground velocity (m/s NED).
    void new_gps_fix(uint32_t now_ms, const Vector3f &velocity);

    float dt = 0.0025f;
    Vector3f gyro[IMUS];
    Vector3f accel[IMUS] = {Vector3f(0, 0, -9.80665f), Vector3f(0, 0, -9.80665f)};
    bool gyro_healthy[IMUS] = {true, true};
    bool accel_healthy[IMUS] = {true, true};
    bool delta_angle_ok = true;
    // Waits for an inertial sample so far, and what each one changes.
    uint32_t waits = 0;
    uint32_t updates = 0;
    std::function<void(uint32_t wait)> on_wait;

    bool compass_for_yaw = false;
    uint32_t compass_us = 0;
    Vector3f field;            // body axes, milligauss
    float declination = 0.0f;  // rad
    // The earth's field at the board, milligauss north-east-down (declination 0).
    Vector3f earth_field{200.0f, 0.0f, 450.0f};

    GpsFix gps;

    bool baro_ok = false;
    float baro_alt = 0.0f;
    float climb_rate = 0.0f;

    Rotation orientation = ROTATION_NONE;
};

}  // namespace ahrs_test
