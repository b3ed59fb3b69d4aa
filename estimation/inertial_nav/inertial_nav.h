#pragma once

// The navigation cache of the position and velocity controllers: once per main-loop pass
// it takes the reference's position and velocity, metres north-east-down from the
// estimator's origin, as centimetres north-east-up. A value the reference cannot give
// keeps its previous contents.

#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "estimation/ekf3/nav_filter_status.h"

class NV_AHRS;

class NV_InertialNav {
public:
    explicit NV_InertialNav(NV_AHRS &ahrs) : _ahrs(ahrs) {}
    NV_InertialNav(const NV_InertialNav &) = delete;
    NV_InertialNav &operator=(const NV_InertialNav &) = delete;

    // Every pass, on the main thread; high vibration makes the vertical speed follow the
    // rate of change of the down position.
    void update(bool high_vibes = false);

    nav_filter_status get_filter_status() const;
    const Vector3f &get_position_neu_cm() const { return _relpos_cm; }
    Vector2f get_position_xy_cm() const { return Vector2f(_relpos_cm.x, _relpos_cm.y); }
    float get_position_z_up_cm() const { return _relpos_cm.z; }
    const Vector3f &get_velocity_neu_cms() const { return _velocity_cm; }
    Vector2f get_velocity_xy_cms() const { return Vector2f(_velocity_cm.x, _velocity_cm.y); }
    float get_speed_xy_cms() const { return get_velocity_xy_cms().length(); }
    float get_velocity_z_up_cms() const { return _velocity_cm.z; }

private:
    NV_AHRS &_ahrs;
    Vector3f _relpos_cm;
    Vector3f _velocity_cm;
};
