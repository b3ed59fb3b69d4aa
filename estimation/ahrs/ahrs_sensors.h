#pragma once

// What the attitude reference and its estimators read from the sensor front ends: the
// inertial sensors, the primary compass, the primary GPS, the primary barometer and the
// airspeed sensors. `NV_AHRS_FrontEnds` reads the system's front ends; a test gives the
// reference a fake of its own.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"

class NV_AHRS_Sensors {
public:
    // The primary GPS as the estimators see it.
    struct GpsFix {
        uint8_t status = 0;          // NV_GPS::GPS_Status: 0 no GPS, 1 no fix, 2 2-D, 3 3-D...
        uint8_t num_sats = 0;
        uint32_t last_fix_ms = 0;    // system time of the newest fix
        Location location;           // absolute altitude
        Vector3f velocity;           // NED, m/s
        float ground_speed = 0.0f;   // m/s
        float ground_course = 0.0f;  // degrees, 0..360
        float lag = 0.0f;            // s
    };
    static constexpr uint8_t FIX_2D = 2;
    static constexpr uint8_t FIX_3D = 3;

    // Inertial sensors.
    virtual void ins_update() = 0;
    virtual void ins_wait_for_sample() = 0;
    // The time of the last pass, s, limited to the loop's maximum.
    virtual float ins_delta_time() const = 0;
    virtual uint8_t ins_primary_gyro() const = 0;
    virtual uint8_t ins_primary_accel() const = 0;
    virtual uint8_t ins_accel_count() const = 0;
    virtual bool ins_use_accel(uint8_t i) const = 0;
    virtual bool ins_gyro_healthy(uint8_t i) const = 0;
    virtual bool ins_accel_healthy(uint8_t i) const = 0;
    // Accumulated since the last pass (rad, m/s) and its interval (s).
    virtual bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const = 0;
    virtual bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const = 0;
    virtual Vector3f ins_gyro(uint8_t i) const = 0;
    virtual Vector3f ins_accel(uint8_t i) const = 0;

    // The primary compass.
    virtual bool compass_use_for_yaw() const = 0;
    virtual bool compass_calibrating() const = 0;
    virtual uint32_t compass_last_update_usec() const = 0;
    // Publishes the compasses' new samples; true when the primary is healthy.
    virtual bool compass_read() = 0;
    // rad, declination included.
    virtual float compass_heading(const Matrix3f &body_to_ned) const = 0;
    virtual Vector3f compass_field() const = 0;
    virtual float compass_declination() const = 0;

    virtual void gps_fix(GpsFix &fix) const = 0;

    // The primary barometer: metres above its calibration point, m/s up.
    virtual bool baro_healthy() const = 0;
    virtual float baro_altitude() const = 0;
    virtual float baro_climb_rate() const = 0;
    virtual float eas2tas() const = 0;

    // Airspeed sensor `i` (this vehicle has none).
    virtual uint8_t airspeed_primary() const = 0;
    virtual bool airspeed_enabled(uint8_t i) const = 0;
    virtual bool airspeed_healthy(uint8_t i) const = 0;
    virtual float airspeed(uint8_t i) const = 0;

    // The board's orientation handed to the inertial sensors and the compasses.
    virtual void set_board_orientation(Rotation orientation) = 0;

protected:
    ~NV_AHRS_Sensors() = default;
};

// The system's front ends: NV::ins(), NV::compass(), NV::gps(), NV::baro() (each may be
// absent).
class NV_AHRS_FrontEnds final : public NV_AHRS_Sensors {
public:
    void ins_update() override;
    void ins_wait_for_sample() override;
    float ins_delta_time() const override;
    uint8_t ins_primary_gyro() const override;
    uint8_t ins_primary_accel() const override;
    uint8_t ins_accel_count() const override;
    bool ins_use_accel(uint8_t i) const override;
    bool ins_gyro_healthy(uint8_t i) const override;
    bool ins_accel_healthy(uint8_t i) const override;
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const override;
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const override;
    Vector3f ins_gyro(uint8_t i) const override;
    Vector3f ins_accel(uint8_t i) const override;

    bool compass_use_for_yaw() const override;
    bool compass_calibrating() const override;
    uint32_t compass_last_update_usec() const override;
    bool compass_read() override;
    float compass_heading(const Matrix3f &body_to_ned) const override;
    Vector3f compass_field() const override;
    float compass_declination() const override;

    void gps_fix(GpsFix &fix) const override;

    bool baro_healthy() const override;
    float baro_altitude() const override;
    float baro_climb_rate() const override;
    float eas2tas() const override;

    uint8_t airspeed_primary() const override { return 0; }
    bool airspeed_enabled(uint8_t) const override { return false; }
    bool airspeed_healthy(uint8_t) const override { return false; }
    float airspeed(uint8_t) const override { return 0.0f; }

    void set_board_orientation(Rotation orientation) override;
};
