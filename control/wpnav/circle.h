#pragma once

#include <stdint.h>

#include "control/wpnav/nav_terrain.h"
#include "core/location/location.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class NV_AHRS_View;
class NV_InertialNav;
class SK_PosControl;

// Circle navigation: flies around a centre at a radius and angular rate, ramping the
// angular speed up within what the position controller's speed and acceleration limits
// allow on that radius, optionally at a height above terrain, and gives the heading that
// faces the centre (or, by option, along the direction of travel).
//
// The centre is cm north-east-up from the estimator's origin (up above terrain while the
// terrain flag is set); the angle is the vehicle's position around the centre, 0 north
// of it, growing clockwise. Main thread only.
class SK_Circle {
public:
    SK_Circle(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control);
    SK_Circle(const SK_Circle &) = delete;
    SK_Circle &operator=(const SK_Circle &) = delete;

    // CIRCLE_OPTIONS bits.
    static constexpr int16_t OPTION_MANUAL_CONTROL = 1 << 0;
    static constexpr int16_t OPTION_FACE_DIRECTION_OF_TRAVEL = 1 << 1;
    static constexpr int16_t OPTION_INIT_AT_CENTER = 1 << 2;
    static constexpr float RADIUS_MAX_CM = 200000.0f;
    static constexpr uint32_t ACTIVE_TIMEOUT_MS = 200;

    // Starts with the parameters, the centre one radius ahead of the vehicle (or at its
    // stopping point by option).
    void init();
    // Starts around the centre (cm) at the rate (deg/s); the radius in use stays.
    void init(const Vector3f &center, bool terrain_alt, float rate_degs);
    // The centre from a location; one that cannot be converted leaves the present
    // position as centre and writes ERR 22/4.
    void set_center(const Location &center);
    void set_rate(float rate_degs);
    void set_radius_cm(float radius_cm);
    // Takes over a changed CIRCLE_RADIUS.
    void check_param_change();

    // One pass; false, with the controllers untouched, when the terrain-relative centre
    // has no terrain data.
    bool update(float climb_rate_cms = 0.0f);
    bool is_active() const;
    void get_closest_point_on_circle(Vector3f &result) const;

    float get_radius() const;
    // The radius flown, which may be zero (get_radius then reports CIRCLE_RADIUS).
    float get_radius_in_use() const { return _radius; }
    float get_rate() const { return _rate; }
    float get_rate_current() const { return degrees(_angular_vel); }
    float get_yaw() const { return _yaw; }
    const Vector3f &get_center() const { return _center; }
    bool center_is_terrain_alt() const { return _terrain_alt; }
    float get_angle_total() const { return _angle_total; }
    bool pilot_control_enabled() const { return (_options.get() & OPTION_MANUAL_CONTROL) != 0; }

    // The vehicle's rangefinder, every pass.
    void set_rangefinder_terrain_offset(bool available, bool healthy, float terrain_offset_cm)
    {
        _terrain.set_rangefinder(available, healthy, terrain_offset_cm);
    }
    SK_NavTerrain::Source get_terrain_source() const;
    bool get_terrain_offset(float &offset_cm) const;

    static const NV_Param::GroupInfo var_info[];

private:
    // The largest angular speed and the angular acceleration for the radius; with
    // init_velocity the angular speed starts again from 0.
    void calc_velocities(bool init_velocity);
    // The angle from the vehicle's position about the centre, or with use_heading from
    // behind the centre along the heading.
    void init_start_angle(bool use_heading);
    void ramp_angular_velocity(float dt);

    const NV_InertialNav &_inav;
    const NV_AHRS_View &_ahrs;
    SK_PosControl &_pos_control;

    NV_Float _radius_parm;
    NV_Float _rate_parm;
    NV_Int16 _options;

    Vector3f _center;
    float _radius = 0.0f;
    float _rate = 0.0f;
    float _yaw = 0.0f;
    float _angle = 0.0f;
    float _angle_total = 0.0f;
    float _angular_vel = 0.0f;
    float _angular_vel_max = 0.0f;
    float _angular_accel = 0.0f;
    uint32_t _last_update_ms = 0;
    float _last_radius_param = 0.0f;
    bool _terrain_alt = false;
    SK_NavTerrain _terrain;
};
