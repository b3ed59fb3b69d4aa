#pragma once

// The reference's side of what the sensor front ends read from libraries above them:
// the inertial sensors' estimator links, the compasses' attitude, position and
// orientation, and the barometers' origin, height datum and airspeed. The vehicle installs them, or its own links derived from these for the
// parts that are not the estimator's (the motors, the battery, the GPS fix, the flight).

#include "sensors/baro/baro_links.h"
#include "sensors/compass/compass_links.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

class NV_AHRS_InsLinks : public NV_InertialSensor::Links {
public:
    uint8_t primary_gyro() const override;
    Vector3f trim() const override;
    void set_trim(const Vector3f &trim) override;
    void reset_gyro_drift() override;
    void reset_estimator() override;
};

class NV_AHRS_CompassLinks : public NV_CompassLinks {
public:
    bool get_location(Location &loc) override;
    void update_orientation() override;
    // A copy taken under the reference's semaphore: the compass drivers' bus threads and
    // the calibration thread read it while the main thread may be updating it.
    bool get_rotation_body_to_ned(Matrix3f &dcm) override;
};

class NV_AHRS_BaroLinks : public NV_BaroLinks {
public:
    bool get_origin(Location &origin) override;
    bool reset_height_datum() override;
    bool airspeed_vector_true(Vector3f &airspeed) override;
};
