#pragma once

// What the compass front end reads from libraries above it: the estimator's attitude,
// position, yaw estimator and board-orientation update, the GPS fix, the vehicle's
// flight, the motors' output channels, and the first battery's current for motor
// compensation. Those libraries install an implementation; until then there is no
// attitude, position, fix, flight, motor, yaw estimate or current, and nothing updates
// the board orientation.

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/matrix3.h"

class NV_CompassLinks {
public:
    // MAVLink fix types that the calibrations ask for.
    static constexpr uint8_t GPS_FIX_2D = 2;
    static constexpr uint8_t GPS_FIX_3D = 3;

    // The estimator's present position; false when it has none.
    virtual bool get_location(Location &loc)
    {
        (void)loc;
        return false;
    }
    // Asks the estimator to hand its board orientation to the sensor front ends.
    virtual void update_orientation() {}
    // The current of the first battery in amperes; false without a current sensor.
    virtual bool battery_current_amps(float &amps)
    {
        (void)amps;
        return false;
    }
    // The estimator's body-to-earth rotation; false while it has no attitude. Read from
    // the compass drivers' bus threads too.
    virtual bool get_rotation_body_to_ned(Matrix3f &dcm)
    {
        (void)dcm;
        return false;
    }
    // The primary GPS's fix type (0 while the pilot has switched the GPS off) and its
    // position.
    virtual uint8_t gps_fix(Location &loc)
    {
        (void)loc;
        return 0;
    }
    // The lowest output channel of motor `motor` (0 is motor 1, output function 33);
    // false when no channel carries it.
    virtual bool motor_output_channel(uint8_t motor, uint8_t &chan)
    {
        (void)motor;
        (void)chan;
        return false;
    }
    // How long the vehicle has been flying, ms; 0 while it is not flying.
    virtual uint32_t flying_time_ms() { return 0; }
    // Whether the estimator runs a yaw estimator, and its yaw (rad) with its variance
    // (rad^2) and the accelerometer clip count; false when it has no valid yaw.
    virtual bool have_yaw_estimator() { return false; }
    virtual bool get_yaw_data(float &yaw_rad, float &yaw_variance, uint8_t &clip_count)
    {
        (void)yaw_rad;
        (void)yaw_variance;
        (void)clip_count;
        return false;
    }

protected:
    ~NV_CompassLinks() = default;
};
