#pragma once

// What visual odometry reads from and hands to the state estimator: its attitude, yaw
// and position for the tracking camera's alignment, whether it has started and has a yaw
// (and whether it takes the yaw from external navigation), and the external-navigation
// and odometry data it fuses. The estimator installs an implementation; until then
// there is no attitude or position and the data goes nowhere.

#include <stdint.h>

#include "core/math/quaternion.h"
#include "core/math/vector3.h"

class NV_VisualOdomLinks {
public:
    virtual bool initialised() { return false; }
    virtual bool have_initial_yaw() { return false; }
    virtual bool using_extnav_for_yaw() { return false; }
    // The estimator's yaw, rad.
    virtual float yaw() { return 0.0f; }
    // The body-to-NED attitude; false when there is none.
    virtual bool get_quaternion(Quaternion &quat)
    {
        (void)quat;
        return false;
    }
    // North, east, down from the origin, m; false when there is none.
    virtual bool get_relative_position_NED_origin(Vector3f &pos)
    {
        (void)pos;
        return false;
    }
    // One external-navigation position (NED, m) and attitude with their errors (m, rad),
    // time stamp and delay (ms) and the time of the last position reset (ms).
    virtual void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                                 uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
    {
        (void)pos;
        (void)quat;
        (void)pos_err;
        (void)ang_err;
        (void)time_ms;
        (void)delay_ms;
        (void)reset_time_ms;
    }
    // One external-navigation velocity (NED, m/s) with its error (m/s).
    virtual void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms)
    {
        (void)vel;
        (void)err;
        (void)time_ms;
        (void)delay_ms;
    }
    // One body-frame odometry increment: quality (%), position (m) and angle (rad)
    // changes, their interval (s), time stamp and delay (ms), the sensor's place (m).
    virtual void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles,
                                    float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                    const Vector3f &pos_offset)
    {
        (void)quality;
        (void)delta_pos;
        (void)delta_angles;
        (void)delta_time_s;
        (void)time_ms;
        (void)delay_ms;
        (void)pos_offset;
    }

protected:
    ~NV_VisualOdomLinks() = default;
};
