/*
 * Each quantity is read and converted separately, so one failed read does not hold back the
 * others.
 */
#include "estimation/inertial_nav/inertial_nav.h"

#include "estimation/ahrs/ahrs.h"

void NV_InertialNav::update(bool high_vibes)
{
    Vector2f pos_ne;
    if (_ahrs.get_relative_position_NE_origin(pos_ne)) {
        _relpos_cm.x = pos_ne.x * 100.0f;
        _relpos_cm.y = pos_ne.y * 100.0f;
    }
    float pos_d;
    if (_ahrs.get_relative_position_D_origin(pos_d)) {
        _relpos_cm.z = -pos_d * 100.0f;
    }

    Vector3f velocity_ned;
    float rate_z;
    // Without a velocity solution only z is refreshed, and x and y keep their last values. A down
    // rate of 0.5 m/s is stored as -50 cm/s.
    if (_ahrs.get_velocity_NED(velocity_ned)) {
        _velocity_cm = Vector3f(velocity_ned.x, velocity_ned.y, -velocity_ned.z) * 100.0f;
        if (high_vibes && _ahrs.get_vert_pos_rate_D(rate_z)) {
            _velocity_cm.z = -rate_z * 100.0f;
        }
    } else if (_ahrs.get_vert_pos_rate_D(rate_z)) {
        _velocity_cm.z = -rate_z * 100.0f;
    }
}

nav_filter_status NV_InertialNav::get_filter_status() const
{
    nav_filter_status status{};
    _ahrs.get_filter_status(status);
    return status;
}
