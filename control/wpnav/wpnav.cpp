/*
 * Moves a target point along straight or spline legs and feeds its position, velocity and
 * acceleration to the position controller. wp_and_spline_init sets the limits and a starting
 * point; a destination call then builds the present leg from the last destination, and a "next"
 * call may queue the leg after it. update_wpnav picks up changed speed parameters, steps the
 * target by a scaled time step and runs the horizontal controller. The legs read their speed
 * limits from the position controller, so those are set there before a leg is built.
 */
#include "control/wpnav/wpnav.h"

#include <math.h>

#include "board/hal/system.h"
#include "control/attitude/attitude_control.h"
#include "control/position/pos_control.h"
#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_WPNav::var_info[] = {
    // Horizontal speed between waypoints, cm/s; at least 20.
    PARAM_ROW("SPEED", 0, SK_WPNav, _wp_speed_cms, 1000.0f),
    // Distance from a waypoint within which it counts as reached, cm; at least 5.
    PARAM_ROW("RADIUS", 1, SK_WPNav, _wp_radius_cm, 200.0f),
    // Climb speed, cm/s.
    PARAM_ROW("SPEED_UP", 2, SK_WPNav, _wp_speed_up_cms, 250.0f),
    // Descent speed, cm/s (its magnitude is used).
    PARAM_ROW("SPEED_DN", 3, SK_WPNav, _wp_speed_down_cms, 150.0f),
    // Horizontal acceleration, cm/s^2; 250 when not positive.
    PARAM_ROW("ACCEL", 5, SK_WPNav, _wp_accel_cmss, 250.0f),
    // Vertical acceleration, cm/s^2.
    PARAM_ROW("ACCEL_Z", 6, SK_WPNav, _wp_accel_z_cmss, 100.0f),
    // 1: altitudes above terrain come from the rangefinder when one is available.
    PARAM_ROW("RFND_USE", 10, SK_WPNav, _rangefinder_use, 1),
    // Jerk limit of the legs, m/s^3. Not positive: replaced in memory, when navigation
    // starts, by the number of WPNAV_ACCEL taken as m/s^3 (250 by default), which all but
    // removes jerk limiting.
    PARAM_ROW("JERK", 11, SK_WPNav, _wp_jerk, 1.0f),
    // Terrain margin, m: the target slows down when the height above terrain is off by
    // more than half of it.
    PARAM_ROW("TER_MARGIN", 12, SK_WPNav, _terrain_margin, 10.0f),
    // Acceleration allowed in corners, cm/s^2; 0: twice WPNAV_ACCEL.
    PARAM_ROW("ACCEL_C", 13, SK_WPNav, _wp_accel_c_cmss, 0.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_WPNav::SK_WPNav(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control,
                   const SK_AttitudeControl &attitude_control)
    : _inav(inav), _ahrs(ahrs), _pos_control(pos_control), _attitude_control(attitude_control)
{
    // The defaults have to be in place before the copies below are taken, because update_wpnav
    // compares the parameters with these copies to notice a change.
    NV_Param::setup_object_defaults(this, var_info);
    _last_wp_speed_cms = _wp_speed_cms;
    _last_wp_speed_up_cms = _wp_speed_up_cms;
    _last_wp_speed_down_cms = fabsf(_wp_speed_down_cms);
}

float SK_WPNav::get_wp_acceleration() const
{
    return is_positive(_wp_accel_cmss) ? _wp_accel_cmss.get() : ACCEL_DEFAULT_CMSS;
}

float SK_WPNav::get_corner_acceleration() const
{
    return is_positive(_wp_accel_c_cmss) ? _wp_accel_c_cmss.get() : 2.0f * get_wp_acceleration();
}

// Puts the navigator at rest at one point: the straight legs are cleared, origin and destination
// coincide, and the destination counts as reached. A destination call within ACTIVE_TIMEOUT_MS
// therefore builds its leg from this point without another restart.
void SK_WPNav::wp_and_spline_init(float speed_cms, Vector3f stopping_point)
{
    if (_wp_radius_cm < RADIUS_MIN_CM) {
        _wp_radius_cm.set_and_save(RADIUS_MIN_CM);
    }
    if (_wp_speed_cms < SPEED_MIN_CMS) {
        _wp_speed_cms.set_and_save(SPEED_MIN_CMS);
    }

    _pos_control.init_z_controller_stopping_point();
    _pos_control.init_xy_controller_stopping_point();

    _follow_param_speed = !is_positive(speed_cms);
    // The floor also keeps the later divisions by this speed away from zero: a request of 5 cm/s
    // becomes 20.
    _wp_desired_speed_xy_cms = fmaxf(is_positive(speed_cms) ? speed_cms : _wp_speed_cms.get(), SPEED_MIN_CMS);

    const float accel = get_wp_acceleration();
    _pos_control.set_max_speed_accel_xy(_wp_desired_speed_xy_cms, accel);
    _pos_control.set_correction_speed_accel_xy(_wp_desired_speed_xy_cms, accel);
    _pos_control.set_max_speed_accel_z(-fabsf(_wp_speed_down_cms), _wp_speed_up_cms, _wp_accel_z_cmss);
    _pos_control.set_correction_speed_accel_z(-fabsf(_wp_speed_down_cms), _wp_speed_up_cms, _wp_accel_z_cmss);

    if (!is_positive(_wp_jerk)) {
        _wp_jerk.set(accel);
    }
    // Reads _wp_jerk, so it has to come after the replacement above; calculate_scurve uses the two
    // results.
    calc_scurve_jerk_and_snap();

    _scurve_prev_leg.init();
    _scurve_this_leg.init();
    _scurve_next_leg.init();
    _track_dt_scaler = 1.0f;
    _flags.reached_destination = true;
    _flags.fast_waypoint = false;

    if (stopping_point.is_zero()) {
        get_wp_stopping_point(stopping_point);
    }
    _origin = _destination = stopping_point;
    _terrain_alt = false;
    _this_leg_is_spline = false;
    // Equal to the desired speed, so that velocity_scaler starts from a ratio of 1 and the leg's
    // own profile governs the speeding up.
    _offset_vel = _wp_desired_speed_xy_cms;
    _offset_accel = 0.0f;
    _paused = false;
    _wp_last_update_ms = NV_HAL::millis();
}

// Derives the legs' jerk and snap limits from what the attitude controller can follow. For small
// leans acceleration is about g times the lean angle, so jerk is about g times the lean rate and
// snap about g times the angular acceleration. The weaker of roll and pitch counts, as a leg may
// point in any direction.
void SK_WPNav::calc_scurve_jerk_and_snap()
{
    // The lean cannot change faster than the attitude controller's rates allow, nor
    // accelerate faster than its angular accelerations.
    _scurve_jerk = _wp_jerk;
    const float rate_max =
        fminf(_attitude_control.get_ang_vel_roll_max_rads(), _attitude_control.get_ang_vel_pitch_max_rads());
    // A zero rate leaves the jerk at the parameter's value; otherwise it is capped. With 2 rad/s
    // the cap is about 19.6 m/s^3, so a parameter of 1 stays 1.
    if (!is_zero(rate_max)) {
        _scurve_jerk = fminf(_scurve_jerk, rate_max * GRAVITY_MSS);
    }
    // The steepest slope of a half-cosine ramp from zero to full jerk that lasts one input time
    // constant. With jerk 1 and 0.15 s this gives about 10.5 m/s^4, or 5.2 after the halving
    // below. The 0.1 s floor prevents a division by zero.
    _scurve_snap = _scurve_jerk * NV_PI / (2.0f * fmaxf(_attitude_control.get_input_tc(), 0.1f));
    const float angle_accel_max =
        fminf(_attitude_control.get_accel_roll_max_radss(), _attitude_control.get_accel_pitch_max_radss());
    if (is_positive(angle_accel_max)) {
        _scurve_snap = fminf(_scurve_snap, angle_accel_max * GRAVITY_MSS);
    }
    // The jerk ramps of two legs overlap in corners.
    _scurve_snap *= 0.5f;
}

// A restart moves _destination to the stopping point, so callers must run this before they take
// _destination as the new leg's origin. Passing the present desired speed carries it over the
// restart.
void SK_WPNav::init_if_inactive()
{
    if (!is_active() || !_flags.reached_destination) {
        wp_and_spline_init(_wp_desired_speed_xy_cms);
    }
}

// Takes the speeds from the position controller, so a leg built after set_speed_xy, set_speed_up
// or set_speed_down already has the new limits. Jerk and snap are multiplied by 100 to go from
// metres to centimetres.
void SK_WPNav::calculate_scurve(SCurve &leg, const Vector3f &origin, const Vector3f &destination) const
{
    leg.calculate_track(origin, destination, _pos_control.get_max_speed_xy_cms(), _pos_control.get_max_speed_up_cms(),
                        fabsf(_pos_control.get_max_speed_down_cms()), get_wp_acceleration(), _wp_accel_z_cmss,
                        _scurve_snap * 100.0f, _scurve_jerk * 100.0f);
}

void SK_WPNav::set_spline_limits(SplineCurve &leg) const
{
    leg.set_speed_accel(_pos_control.get_max_speed_xy_cms(), _pos_control.get_max_speed_up_cms(),
                        fabsf(_pos_control.get_max_speed_down_cms()), _pos_control.get_max_accel_xy_cmss(),
                        _pos_control.get_max_accel_z_cmss());
}

// The vertical speed of the terrain offset is added to the target in
// advance_wp_target_along_track; taking it off again leaves the velocity along the leg itself.
Vector3f SK_WPNav::desired_velocity_without_offset() const
{
    Vector3f vel = _pos_control.get_vel_desired_cms();
    vel.z -= _pos_control.get_vel_offset_z_cms();
    return vel;
}

// Shifts altitude between the origin's z and the controller's offset so that their sum, the height
// above the estimator's origin, does not change. With ground at 300 cm, an origin at z 1000
// becomes 700 above terrain and the offset grows by 300. On failure neither value is touched.
bool SK_WPNav::convert_origin_frame(bool terrain_alt, Vector3f &origin)
{
    float offset;
    if (!get_terrain_offset(offset)) {
        return false;
    }
    if (terrain_alt) {
        origin.z -= offset;
        _pos_control.set_pos_offset_z_cm(_pos_control.get_pos_offset_z_cm() + offset);
    } else {
        origin.z += offset;
        _pos_control.set_pos_offset_z_cm(_pos_control.get_pos_offset_z_cm() - offset);
    }
    return true;
}

// Starts a straight leg from the old destination. The leg just flown is kept as _scurve_prev_leg
// for blending the corner, but just when it was straight and in the same altitude frame; after a
// spline or a frame change the previous leg stays empty. Without terrain data for a frame change
// the destination is not replaced.
bool SK_WPNav::set_wp_destination(const Vector3f &destination, bool terrain_alt)
{
    init_if_inactive();
    _scurve_prev_leg.init();
    Vector3f origin = _destination;
    float origin_speed = 0.0f;
    if (terrain_alt != _terrain_alt) {
        if (!convert_origin_frame(terrain_alt, origin)) {
            return false;
        }
    } else if (_this_leg_is_spline) {
        // Out of a spline the new leg starts at the speed the target has.
        origin_speed = desired_velocity_without_offset().length();
    } else {
        _scurve_prev_leg = _scurve_this_leg;
    }
    _origin = origin;
    _destination = destination;
    _terrain_alt = terrain_alt;

    // A queued straight leg is taken over as it stands, with any progress it made while being
    // blended in; building it again would put the target back at its start. The given destination
    // is not compared with the queued one, so callers must pass the same point.
    if (_flags.fast_waypoint && !_this_leg_is_spline && !_next_leg_is_spline && !_scurve_next_leg.finished()) {
        _scurve_this_leg = _scurve_next_leg;
    } else {
        calculate_scurve(_scurve_this_leg, _origin, _destination);
        if (!is_zero(origin_speed)) {
            _scurve_this_leg.set_origin_speed_max(origin_speed);
        }
    }

    _this_leg_is_spline = false;
    _scurve_next_leg.init();
    _next_destination.zero();
    // Until a following waypoint is queued again, the vehicle is to stop at this destination; the
    // "next" call therefore belongs after this one.
    _flags.fast_waypoint = false;
    _flags.reached_destination = false;
    return true;
}

// Queues a straight leg from the present destination. True with a different altitude frame does
// not mean queued: fast_waypoint is left as it was, so after a plain set_wp_destination the
// vehicle stops at the waypoint.
bool SK_WPNav::set_wp_destination_next(const Vector3f &destination, bool terrain_alt)
{
    if (terrain_alt != _terrain_alt) {
        return true;
    }
    calculate_scurve(_scurve_next_leg, _destination, destination);
    if (_this_leg_is_spline) {
        // The straight leg is offered the spline's end speed, and the speed it returns becomes the
        // spline's end speed, so that the two legs meet at one value.
        const float speed = _scurve_next_leg.set_origin_speed_max(_spline_this_leg.get_destination_speed_max());
        _spline_this_leg.set_destination_speed_max(speed);
    }
    _next_leg_is_spline = false;
    _flags.fast_waypoint = true;
    _next_destination = destination;
    return true;
}

bool SK_WPNav::set_wp_destination_NED(const Vector3f &destination_ned)
{
    // Down becomes up and metres become centimetres: (1, 2, -3) turns into (100, 200, 300).
    return set_wp_destination(Vector3f(destination_ned.x, destination_ned.y, -destination_ned.z) * 100.0f, false);
}

bool SK_WPNav::set_wp_destination_next_NED(const Vector3f &destination_ned)
{
    return set_wp_destination_next(Vector3f(destination_ned.x, destination_ned.y, -destination_ned.z) * 100.0f,
                                   false);
}

bool SK_WPNav::set_wp_destination_loc(const Location &destination)
{
    Vector3f vec;
    bool terrain_alt;
    // The short circuit leaves the present leg alone when the location cannot be converted.
    return get_vector_NEU(destination, vec, terrain_alt) && set_wp_destination(vec, terrain_alt);
}

bool SK_WPNav::set_wp_destination_next_loc(const Location &destination)
{
    Vector3f vec;
    bool terrain_alt;
    return get_vector_NEU(destination, vec, terrain_alt) && set_wp_destination_next(vec, terrain_alt);
}

bool SK_WPNav::get_wp_destination_loc(Location &destination) const
{
    Location origin;
    // Serves as a check that an origin exists, since _destination is relative to it; the value
    // read is not used further.
    if (!_ahrs.ahrs().get_origin(origin)) {
        return false;
    }
    destination = Location(_destination, _terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN);
    return true;
}

// Starts a spline leg from the old destination. Its shape depends on the directions at both ends,
// so the waypoint after the destination is needed already here. A zero vector at an end stands for
// a stop there.
bool SK_WPNav::set_spline_destination(const Vector3f &destination, bool terrain_alt, const Vector3f &next_destination,
                                      bool next_terrain_alt, bool next_is_spline)
{
    init_if_inactive();
    set_spline_limits(_spline_this_leg);

    Vector3f origin = _destination;
    Vector3f origin_vector;
    if (terrain_alt != _terrain_alt) {
        if (!convert_origin_frame(terrain_alt, origin)) {
            return false;
        }
    } else if (_flags.fast_waypoint) {
        // fast_waypoint still describes the leg just flown at this point; it is overwritten
        // further down. If that leg was to be passed without stopping, the spline takes up its
        // direction: a spline's end velocity, or the line of a straight leg.
        origin_vector = _this_leg_is_spline ? _spline_this_leg.get_destination_vel() : _destination - _origin;
    }
    _origin = origin;
    _destination = destination;
    _terrain_alt = terrain_alt;

    Vector3f destination_vector;
    if (next_terrain_alt == terrain_alt) {
        // Before another spline the curve passes the destination parallel to the line from origin
        // to next waypoint; before a straight leg it leaves along that leg. From (0, 0) via (1000,
        // 0) to (1000, 1000), the direction is (1000, 1000) in the first case and (0, 1000) in the
        // second.
        destination_vector = next_is_spline ? next_destination - _origin : next_destination - _destination;
    }
    // Without a direction at the destination, because the next point is in another frame or the
    // vector comes out zero, the vehicle has to arrive and stop.
    _flags.fast_waypoint = !destination_vector.is_zero();

    _spline_this_leg.set_origin_and_destination(_origin, _destination, origin_vector, destination_vector);
    _this_leg_is_spline = true;
    _flags.reached_destination = false;
    return true;
}

// Applies the direction rules of set_spline_destination one waypoint further on, with the present
// destination as the origin. A next point in another altitude frame is accepted without being
// queued.
bool SK_WPNav::set_spline_destination_next(const Vector3f &next_destination, bool next_terrain_alt,
                                           const Vector3f &next_next_destination, bool next_next_terrain_alt,
                                           bool next_next_is_spline)
{
    if (next_terrain_alt != _terrain_alt) {
        return true;
    }
    const Vector3f origin_vector =
        _this_leg_is_spline ? _spline_this_leg.get_destination_vel() : _destination - _origin;
    Vector3f destination_vector;
    if (next_next_terrain_alt == next_terrain_alt) {
        destination_vector = next_next_is_spline ? next_next_destination - _destination
                                                 : next_next_destination - next_destination;
    }
    set_spline_limits(_spline_next_leg);
    _spline_next_leg.set_origin_and_destination(_destination, next_destination, origin_vector, destination_vector);
    _next_leg_is_spline = true;
    _flags.fast_waypoint = true;
    _next_destination = next_destination;

    if (!_this_leg_is_spline) {
        // The straight leg must not arrive faster than the spline can begin.
        _scurve_this_leg.set_destination_speed_max(_spline_next_leg.get_origin_speed_max());
    } else {
        _spline_next_leg.set_origin_speed_max(
            fminf(_spline_next_leg.get_origin_speed_max(), _spline_this_leg.get_destination_speed_max()));
    }
    return true;
}

bool SK_WPNav::set_spline_destination_loc(const Location &destination, const Location &next_destination,
                                          bool next_is_spline)
{
    Vector3f dest;
    Vector3f next;
    bool terrain_alt;
    bool next_terrain_alt;
    return get_vector_NEU(destination, dest, terrain_alt) && get_vector_NEU(next_destination, next, next_terrain_alt) &&
           set_spline_destination(dest, terrain_alt, next, next_terrain_alt, next_is_spline);
}

bool SK_WPNav::set_spline_destination_next_loc(const Location &next_destination, const Location &next_next_destination,
                                               bool next_next_is_spline)
{
    Vector3f next;
    Vector3f next_next;
    bool next_terrain_alt;
    bool next_next_terrain_alt;
    return get_vector_NEU(next_destination, next, next_terrain_alt) &&
           get_vector_NEU(next_next_destination, next_next, next_next_terrain_alt) &&
           set_spline_destination_next(next, next_terrain_alt, next_next, next_next_terrain_alt, next_next_is_spline);
}

// --- Speeds ------------------------------------------------------------------------------------

void SK_WPNav::set_speed_xy(float speed_cms)
{
    // Before the first wp_and_spline_init the desired speed is zero, and the division below would
    // fail.
    if (speed_cms < SPEED_MIN_CMS || !is_positive(_wp_desired_speed_xy_cms)) {
        return;
    }
    // The target keeps its share of the speed.
    _offset_vel = speed_cms * _offset_vel / _wp_desired_speed_xy_cms;
    // Has to follow the rescaling above, which needs the old speed: 500 of 1000 cm/s becomes 400
    // of 800, so the ratio returned by velocity_scaler does not jump.
    _wp_desired_speed_xy_cms = speed_cms;
    const float accel = get_wp_acceleration();
    _pos_control.set_max_speed_accel_xy(speed_cms, accel);
    _pos_control.set_correction_speed_accel_xy(speed_cms, accel);
    update_track_with_speed_accel_limits();
}

// Replaces the climb limit alone; descent speed and acceleration are read back from the position
// controller and handed over unchanged.
void SK_WPNav::set_speed_up(float speed_up_cms)
{
    _pos_control.set_max_speed_accel_z(_pos_control.get_max_speed_down_cms(), speed_up_cms,
                                       _pos_control.get_max_accel_z_cmss());
    update_track_with_speed_accel_limits();
}

void SK_WPNav::set_speed_down(float speed_down_cms)
{
    _pos_control.set_max_speed_accel_z(speed_down_cms, _pos_control.get_max_speed_up_cms(),
                                       _pos_control.get_max_accel_z_cmss());
    update_track_with_speed_accel_limits();
}

// Brings legs that are already built up to date with the position controller's limits, which the
// callers must have changed first. The queued leg is included so that the blend does not use old
// speeds.
void SK_WPNav::update_track_with_speed_accel_limits()
{
    const float speed_xy = _pos_control.get_max_speed_xy_cms();
    const float speed_up = _pos_control.get_max_speed_up_cms();
    const float speed_down = fabsf(_pos_control.get_max_speed_down_cms());
    if (_this_leg_is_spline) {
        _spline_this_leg.set_speed_accel(speed_xy, speed_up, speed_down, get_wp_acceleration(), _wp_accel_z_cmss);
    } else {
        _scurve_this_leg.set_speed_max(speed_xy, speed_up, speed_down);
    }
    if (_next_leg_is_spline) {
        _spline_next_leg.set_speed_accel(speed_xy, speed_up, speed_down, get_wp_acceleration(), _wp_accel_z_cmss);
    } else {
        _scurve_next_leg.set_speed_max(speed_xy, speed_up, speed_down);
    }
}

// --- Running -----------------------------------------------------------------------------------

float SK_WPNav::track_scaler(const Vector3f &target_vel) const
{
    // A target at rest has no direction, and dividing by its speed would fail.
    if (target_vel.is_zero()) {
        return 1.0f;
    }
    const float speed = target_vel.length();
    const Vector3f unit = target_vel / speed;
    const Vector3f pos_error = _pos_control.get_pos_target_cm() - _inav.get_position_neu_cm();
    const float along_speed = _inav.get_velocity_neu_cms() * unit;
    const float along_error = pos_error * unit;
    return constrain_float(0.05f + (along_speed - _pos_control.get_pos_xy_p().kP() * along_error) / speed, 0.1f,
                           1.0f);
}

float SK_WPNav::velocity_scaler(float offset_z_scaler, float dt)
{
    if (!is_positive(_wp_desired_speed_xy_cms)) {
        return 1.0f;
    }
    const float accel = get_wp_acceleration();
    // The speed first moves by the acceleration of the last pass; the shaping below then sets the
    // acceleration for the following one.
    update_vel_accel(_offset_vel, _offset_accel, dt, 0.0f, 0.0f);
    // A pause asks for zero instead of freezing the target, so it slows within the acceleration
    // limit: from 1000 cm/s at 250 cm/s^2 that takes at least 4 s.
    const float speed_input = _paused ? 0.0f : offset_z_scaler * _wp_desired_speed_xy_cms;
    shape_vel_accel(speed_input, 0.0f, _offset_vel, _offset_accel, -accel, accel,
                    _pos_control.get_shaping_jerk_xy_cmsss(), dt, true);
    return _offset_vel / _wp_desired_speed_xy_cms;
}

// Steps the leg in scaled time instead of changing its shape, so slowing for lag, terrain or a
// pause keeps the target on the same path. Without needed terrain data it returns before anything
// is changed.
bool SK_WPNav::advance_wp_target_along_track(float dt)
{
    float terrain_offset = 0.0f;
    if (_terrain_alt && !get_terrain_offset(terrain_offset)) {
        return false;
    }
    const float offset_z_scaler =
        _pos_control.pos_offset_z_scaler(terrain_offset, fmaxf(_terrain_margin, 0.1f) * 100.0f);
    // Legs above the origin pass zero here, terrain legs the ground's height.
    _pos_control.update_pos_offset_z(terrain_offset);

    // Brought into the frame of _destination, whose z is above terrain on a terrain leg.
    const Vector3f curr_pos = _inav.get_position_neu_cm() - Vector3f(0.0f, 0.0f, terrain_offset);
    Vector3f target_vel = desired_velocity_without_offset();

    // Time to build up the full acceleration at the jerk limit: 250 cm/s^2 is 2.5 m/s^2, which at
    // 1 m/s^3 gives 2.5 s. It smooths the lag factor so that the target's pace does not jump.
    const float tc = is_zero(_wp_jerk) ? 1.0f : 0.01f * get_wp_acceleration() / _wp_jerk;
    _track_dt_scaler += (track_scaler(target_vel) - _track_dt_scaler) * (dt / tc);
    const float vel_scaler_dt = velocity_scaler(offset_z_scaler, dt);
    // Both factors shorten the step: lag 0.5 and speed ratio 0.8 turn 0.0025 s into 0.001 s.
    const float track_dt = _track_dt_scaler * vel_scaler_dt * dt;

    Vector3f target_pos;
    Vector3f target_accel;
    bool leg_finished;
    if (_this_leg_is_spline) {
        _spline_this_leg.advance_target_along_track(track_dt, target_pos, target_vel);
        leg_finished = _spline_this_leg.reached();
    } else {
        target_pos = _origin;
        // Still holds the last pass's velocity, which track_scaler needed; it must not leak into
        // the new target.
        target_vel.zero();
        leg_finished = _scurve_this_leg.advance_target_along_track(_scurve_prev_leg, _scurve_next_leg, _wp_radius_cm,
                                                                   get_corner_acceleration(), _flags.fast_waypoint,
                                                                   track_dt, target_pos, target_vel, target_accel);
    }

    if (!target_vel.is_zero()) {
        // The change of the target's time scale accelerates it along its path.
        const Vector3f accel_offset = target_vel * (_offset_accel / _wp_desired_speed_xy_cms);
        // With time running at ratio s, velocity scales by s and acceleration by s squared, plus
        // path velocity times the rate of change of s. The last term is computed above from the
        // unscaled velocity. At s 0.5, 1000 cm/s becomes 500 and 200 cm/s^2 becomes 50; an offset
        // acceleration of -100 at a desired 1000 cm/s adds -100, giving -50.
        target_vel *= vel_scaler_dt;
        target_accel *= vel_scaler_dt * vel_scaler_dt;
        target_accel += accel_offset;
    }

    // The leg is computed in its own altitude frame; adding the offset and its derivatives gives a
    // target relative to the estimator's origin.
    target_pos.z += _pos_control.get_pos_offset_z_cm();
    target_vel.z += _pos_control.get_vel_offset_z_cms();
    target_accel.z += _pos_control.get_accel_offset_z_cmss();
    _pos_control.set_pos_vel_accel(target_pos, target_vel, target_accel);

    // A waypoint to be passed counts as reached when the target finishes the leg; otherwise the
    // vehicle itself must also be within the radius, measured in three dimensions. Once set, the
    // flag holds through later passes even if the vehicle drifts out again.
    if (!_flags.reached_destination && leg_finished) {
        _flags.reached_destination =
            _flags.fast_waypoint || (curr_pos - _destination).length() <= _wp_radius_cm;
    }
    return true;
}

bool SK_WPNav::update_wpnav()
{
    if (_follow_param_speed && !is_equal(_wp_speed_cms.get(), _last_wp_speed_cms)) {
        set_speed_xy(_wp_speed_cms);
        // Recorded even when set_speed_xy ignored the value for being below 20 cm/s, so it is not
        // tried again on the next pass.
        _last_wp_speed_cms = _wp_speed_cms;
    }
    if (!is_equal(_wp_speed_up_cms.get(), _last_wp_speed_up_cms)) {
        set_speed_up(_wp_speed_up_cms);
        _last_wp_speed_up_cms = _wp_speed_up_cms;
    }
    if (!is_equal(fabsf(_wp_speed_down_cms), _last_wp_speed_down_cms)) {
        set_speed_down(_wp_speed_down_cms);
        _last_wp_speed_down_cms = fabsf(_wp_speed_down_cms);
    }
    // The target moves before the controller runs. When terrain data is missing the controller
    // still runs, on the previous target, and the time stamp still advances, so navigation stays
    // active and the caller learns of the failure from the result.
    const bool advanced = advance_wp_target_along_track(_pos_control.get_dt());
    _pos_control.update_xy_controller();
    _wp_last_update_ms = NV_HAL::millis();
    return advanced;
}

float SK_WPNav::get_wp_distance_to_destination() const
{
    return (Vector2f(_destination.x, _destination.y) - _inav.get_position_xy_cm()).length();
}

int32_t SK_WPNav::get_wp_bearing_to_destination() const
{
    return int32_t(get_bearing_cd(_inav.get_position_xy_cm(), Vector2f(_destination.x, _destination.y)));
}

void SK_WPNav::get_wp_stopping_point_xy(Vector2f &stopping_point) const
{
    _pos_control.get_stopping_point_xy_cm(stopping_point);
}

void SK_WPNav::get_wp_stopping_point(Vector3f &stopping_point) const
{
    Vector2f xy;
    _pos_control.get_stopping_point_xy_cm(xy);
    float z;
    _pos_control.get_stopping_point_z_cm(z);
    stopping_point = Vector3f(xy.x, xy.y, z);
}

bool SK_WPNav::is_active() const
{
    // Exactly 200 ms after the last update already counts as inactive.
    return NV_HAL::millis() - _wp_last_update_ms < ACTIVE_TIMEOUT_MS;
}

// --- Terrain -----------------------------------------------------------------------------------

SK_NavTerrain::Source SK_WPNav::get_terrain_source() const
{
    return _terrain.source(_rangefinder_use != 0);
}

// On failure offset_cm is left as it was, so callers must check the result before using it.
bool SK_WPNav::get_terrain_offset(float &offset_cm) const
{
    return _terrain.offset_cm(get_terrain_source(), _inav.get_position_z_up_cm(), offset_cm);
}

// Keeps an above-terrain altitude in its frame and has other frames converted to above the origin:
// 15 m above terrain gives z 1500 with terrain_alt true. vec is written on success alone, but
// terrain_alt may already be set when the altitude conversion fails.
bool SK_WPNav::get_vector_NEU(const Location &loc, Vector3f &vec, bool &terrain_alt)
{
    Vector2f xy;
    if (!loc.get_vector_xy_from_origin_NE(xy)) {
        return false;
    }
    int32_t alt_cm;
    terrain_alt = loc.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN;
    if (!loc.get_alt_cm(terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN, alt_cm)) {
        return false;
    }
    vec = Vector3f(xy.x, xy.y, float(alt_cm));
    return true;
}
