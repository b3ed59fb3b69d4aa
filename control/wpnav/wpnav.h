#pragma once

#include <math.h>
#include <stdint.h>

#include "control/path/scurve.h"
#include "control/path/spline_curve.h"
#include "control/wpnav/nav_terrain.h"
#include "core/location/location.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class NV_AHRS_View;
class NV_InertialNav;
class SK_AttitudeControl;
class SK_PosControl;

// The waypoint navigator: flies from waypoint to waypoint along jerk-limited straight
// legs (SCurve) or spline legs, advancing a kinematic target every pass and handing it to
// the position controller. A target that runs ahead of a lagging vehicle is slowed down.
// When the next waypoint is known (fast waypoint) its leg is blended in before the present
// one ends, so that the vehicle passes the waypoint without stopping. A destination's
// altitude is above the origin or above terrain; terrain-relative altitude is carried as
// the position controller's vertical offset.
//
// Positions are cm north-east-up from the estimator's origin, speeds cm/s, accelerations
// cm/s^2; jerk and snap are kept in m/s^3 and m/s^4. A mode calls wp_and_spline_init on
// entry, the destinations as its mission advances, and update_wpnav every pass before it
// runs the vertical controller.
class SK_WPNav {
public:
    SK_WPNav(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control,
             const SK_AttitudeControl &attitude_control);
    virtual ~SK_WPNav() = default;
    SK_WPNav(const SK_WPNav &) = delete;
    SK_WPNav &operator=(const SK_WPNav &) = delete;

    static constexpr float SPEED_MIN_CMS = 20.0f;
    static constexpr float RADIUS_MIN_CM = 5.0f;
    static constexpr float ACCEL_DEFAULT_CMSS = 250.0f;
    // Navigation counts as active while updated within this time.
    static constexpr uint32_t ACTIVE_TIMEOUT_MS = 200;

    // Starts or restarts navigation: at speed (cm/s; not positive: WPNAV_SPEED, followed
    // when it changes) from the stopping point (zero: the present stopping point).
    void wp_and_spline_init(float speed_cms = 0.0f, Vector3f stopping_point = Vector3f());

    // --- Destinations (cm from the origin; z above terrain when terrain_alt) ------------------

    virtual bool set_wp_destination(const Vector3f &destination, bool terrain_alt = false);
    // The waypoint after the destination, to be passed without stopping. A different
    // altitude frame is accepted but not queued.
    bool set_wp_destination_next(const Vector3f &destination, bool terrain_alt = false);
    // Metres north-east-down from the origin, never above terrain.
    bool set_wp_destination_NED(const Vector3f &destination_ned);
    bool set_wp_destination_next_NED(const Vector3f &destination_ned);
    bool set_wp_destination_loc(const Location &destination);
    bool set_wp_destination_next_loc(const Location &destination);
    bool get_wp_destination_loc(Location &destination) const;
    virtual bool get_oa_wp_destination(Location &destination) const { return get_wp_destination_loc(destination); }

    bool set_spline_destination(const Vector3f &destination, bool terrain_alt, const Vector3f &next_destination,
                                bool next_terrain_alt, bool next_is_spline);
    bool set_spline_destination_next(const Vector3f &next_destination, bool next_terrain_alt,
                                     const Vector3f &next_next_destination, bool next_next_terrain_alt,
                                     bool next_next_is_spline);
    bool set_spline_destination_loc(const Location &destination, const Location &next_destination,
                                    bool next_is_spline);
    bool set_spline_destination_next_loc(const Location &next_destination, const Location &next_next_destination,
                                         bool next_next_is_spline);

    const Vector3f &get_wp_origin() const { return _origin; }
    const Vector3f &get_wp_destination() const { return _destination; }
    bool origin_and_destination_are_terrain_alt() const { return _terrain_alt; }

    // --- Speeds ----------------------------------------------------------------------------

    // Below 20 cm/s ignored.
    void set_speed_xy(float speed_cms);
    void set_speed_up(float speed_up_cms);
    void set_speed_down(float speed_down_cms);
    float get_default_speed_xy() const { return _wp_speed_cms; }
    float get_default_speed_up() const { return _wp_speed_up_cms; }
    // The descent speed's magnitude, cm/s.
    float get_default_speed_down() const { return fabsf(_wp_speed_down_cms); }
    float get_accel_z() const { return _wp_accel_z_cmss; }
    float get_speed_xy_cms() const { return _wp_desired_speed_xy_cms; }
    float get_wp_radius_cm() const { return _wp_radius_cm; }
    float get_wp_acceleration() const;
    float get_corner_acceleration() const;
    // The target slows to a stop along its path while paused.
    void set_pause() { _paused = true; }
    void set_resume() { _paused = false; }
    bool paused() const { return _paused; }

    // --- Running ---------------------------------------------------------------------------

    // One pass: advances the target and runs the horizontal controller; false when the
    // terrain data that a terrain-relative leg needs is missing.
    virtual bool update_wpnav();
    bool advance_wp_target_along_track(float dt);
    void update_track_with_speed_accel_limits();

    virtual bool reached_wp_destination() const { return _flags.reached_destination; }
    bool reached_wp_destination_xy() const { return get_wp_distance_to_destination() < _wp_radius_cm; }
    // Horizontal, cm, and bearing, cd.
    virtual float get_wp_distance_to_destination() const;
    virtual int32_t get_wp_bearing_to_destination() const;
    void get_wp_stopping_point_xy(Vector2f &stopping_point) const;
    void get_wp_stopping_point(Vector3f &stopping_point) const;
    bool is_active() const;

    // --- Terrain ---------------------------------------------------------------------------

    // The vehicle's rangefinder, every pass.
    void set_rangefinder_terrain_offset(bool use, bool healthy, float terrain_offset_cm)
    {
        _terrain.set_rangefinder(use, healthy, terrain_offset_cm);
    }
    bool rangefinder_used() const { return _rangefinder_use != 0; }
    SK_NavTerrain::Source get_terrain_source() const;
    // The ground's height relative to the origin, cm.
    bool get_terrain_offset(float &offset_cm) const;
    float get_terrain_margin_m() const { return _terrain_margin; }
    // A location as cm from the origin, with its altitude above terrain (frame above
    // terrain, terrain_alt set) or above the origin.
    static bool get_vector_NEU(const Location &loc, Vector3f &vec, bool &terrain_alt);

    void calc_scurve_jerk_and_snap();
    float get_scurve_jerk() const { return _scurve_jerk; }
    float get_scurve_snap() const { return _scurve_snap; }

    static const NV_Param::GroupInfo var_info[];

protected:
    struct Flags {
        bool reached_destination = false;
        bool fast_waypoint = false;
    };

    // The old destination becomes the origin of a leg toward terrain_alt: converted into
    // that frame, with the position controller's offset moved to match. False without
    // terrain data.
    bool convert_origin_frame(bool terrain_alt, Vector3f &origin);
    // Rebuilds the legs when navigation lapsed or the last destination was not reached.
    void init_if_inactive();
    void set_spline_limits(SplineCurve &leg) const;
    void calculate_scurve(SCurve &leg, const Vector3f &origin, const Vector3f &destination) const;
    // The target's speed scale for a vehicle lagging behind it, 0.1 to 1.
    float track_scaler(const Vector3f &target_vel) const;
    // The offset speed shaped toward the desired speed (zero while paused); its ratio to
    // the desired speed scales the target's time.
    float velocity_scaler(float offset_z_scaler, float dt);
    Vector3f desired_velocity_without_offset() const;

    Flags _flags;
    const NV_InertialNav &_inav;
    const NV_AHRS_View &_ahrs;
    SK_PosControl &_pos_control;
    const SK_AttitudeControl &_attitude_control;

    NV_Float _wp_speed_cms;
    NV_Float _wp_radius_cm;
    NV_Float _wp_speed_up_cms;
    NV_Float _wp_speed_down_cms;
    NV_Float _wp_accel_cmss;
    NV_Float _wp_accel_z_cmss;
    NV_Int8 _rangefinder_use;
    NV_Float _wp_jerk;
    NV_Float _terrain_margin;
    NV_Float _wp_accel_c_cmss;

    // The speed came from WPNAV_SPEED, whose changes are then followed.
    bool _follow_param_speed = true;
    float _last_wp_speed_cms = 0.0f;
    float _last_wp_speed_up_cms = 0.0f;
    float _last_wp_speed_down_cms = 0.0f;

    SCurve _scurve_prev_leg;
    SCurve _scurve_this_leg;
    SCurve _scurve_next_leg;
    SplineCurve _spline_this_leg;
    SplineCurve _spline_next_leg;
    float _scurve_jerk = 0.0f;
    float _scurve_snap = 0.0f;
    bool _this_leg_is_spline = false;
    bool _next_leg_is_spline = false;

    uint32_t _wp_last_update_ms = 0;
    float _wp_desired_speed_xy_cms = 0.0f;
    Vector3f _origin;
    Vector3f _destination;
    Vector3f _next_destination;
    float _track_dt_scaler = 1.0f;
    float _offset_vel = 0.0f;
    float _offset_accel = 0.0f;
    bool _paused = false;
    bool _terrain_alt = false;
    SK_NavTerrain _terrain;
};
