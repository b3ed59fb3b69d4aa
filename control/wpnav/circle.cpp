/*
 * Moves a position target around a centre and hands it to the position controller. The init
 * methods and set_center fix the centre and its height reference, and the init methods also choose
 * the starting angle and set the angular speed to 0. Each update then recomputes the speed limits,
 * ramps the angular speed, advances the angle and derives the target and the heading from it.
 * Radius and rate may change in between, as they are read afresh on every pass.
 */
#include "control/wpnav/circle.h"

#include <math.h>

#include "board/hal/system.h"
#include "control/position/pos_control.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

namespace {

// The navigation subsystem's error: a circle centre that could not be set.
constexpr uint8_t LOG_ERROR_SUBSYSTEM_NAVIGATION = 22;
constexpr uint8_t LOG_ERROR_CODE_FAILED_CIRCLE_INIT = 4;
// The angular acceleration never falls below this, rad/s^2 (2 deg/s^2).
constexpr float ANGULAR_ACCEL_MIN = 0.034906585f;
constexpr float RAD_TO_CD = 5729.578f;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_Circle::var_info[] = {
    // Radius, cm.
    PARAM_ROW("RADIUS", 0, SK_Circle, _radius_parm, 1000.0f),
    // Angular rate, deg/s; positive is clockwise seen from above.
    PARAM_ROW("RATE", 1, SK_Circle, _rate_parm, 20.0f),
    // Bit 0: the pilot may change radius and rate; bit 1: the heading follows the
    // direction of travel instead of facing the centre; bit 2: the circle is centred on
    // the stopping point instead of one radius ahead.
    PARAM_ROW("OPTIONS", 2, SK_Circle, _options, 1),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_Circle::SK_Circle(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control)
    : _inav(inav), _ahrs(ahrs), _pos_control(pos_control)
{
    NV_Param::setup_object_defaults(this, var_info);
    // Read after the defaults are set up, so the rate starts from the parameter.
    _rate = _rate_parm;
}

// The controllers are set to the stopping point first because the centre is built from their
// position target. With radius 1000 and heading east the centre lies 1000 cm east of it, and the
// start angle of -90 degrees puts the first target back near the vehicle.
void SK_Circle::init()
{
    _radius = _radius_parm;
    _last_radius_param = _radius_parm;
    _rate = _rate_parm;
    _pos_control.init_xy_controller_stopping_point();
    _pos_control.init_z_controller_stopping_point();
    _center = _pos_control.get_pos_target_cm();
    if ((_options.get() & OPTION_INIT_AT_CENTER) == 0) {
        _center.x += _radius * _ahrs.cos_yaw();
        _center.y += _radius * _ahrs.sin_yaw();
    }
    _terrain_alt = false;
    calc_velocities(true);
    init_start_angle(true);
}

// The rate must be stored before calc_velocities uses it. A radius given earlier by set_radius_cm
// is kept, and the start angle comes from the present position.
void SK_Circle::init(const Vector3f &center, bool terrain_alt, float rate_degs)
{
    _center = center;
    _terrain_alt = terrain_alt;
    _rate = rate_degs;
    _pos_control.init_xy_controller_stopping_point();
    _pos_control.init_z_controller_stopping_point();
    calc_velocities(true);
    init_start_angle(false);
}

void SK_Circle::set_center(const Location &center)
{
    if (center.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN) {
        Vector2f xy;
        int32_t terrain_alt_cm;
        // Both conversions write to locals, so a failure leaves the old centre whole until the
        // fallback below replaces it.
        if (center.get_vector_xy_from_origin_NE(xy) && center.get_alt_cm(Location::AltFrame::ABOVE_TERRAIN, terrain_alt_cm)) {
            _center = Vector3f(xy.x, xy.y, float(terrain_alt_cm));
            _terrain_alt = true;
            return;
        }
    } else {
        Vector3f neu;
        if (center.get_vector_from_origin_NEU(neu)) {
            _center = neu;
            _terrain_alt = false;
            return;
        }
    }
    // The estimator's position is measured from the origin, so the terrain flag has to be cleared
    // with it.
    _center = _inav.get_position_neu_cm();
    _terrain_alt = false;
    NV_Logger *logger = NV::logger();
    if (logger != nullptr) {
        logger->Write_Error(LOG_ERROR_SUBSYSTEM_NAVIGATION, LOG_ERROR_CODE_FAILED_CIRCLE_INIT);
    }
}

// The new rate takes effect in the next update, which ramps towards it.
void SK_Circle::set_rate(float rate_degs)
{
    if (!is_equal(rate_degs, _rate)) {
        _rate = rate_degs;
    }
}

// Zero is accepted and makes the vehicle turn on the spot.
void SK_Circle::set_radius_cm(float radius_cm)
{
    _radius = constrain_float(radius_cm, 0.0f, RADIUS_MAX_CM);
}

// The comparison is with the parameter value last taken over, not with the radius in use. A radius
// set by set_radius_cm thus survives until the parameter itself changes.
void SK_Circle::check_param_change()
{
    if (!is_equal(_last_radius_param, _radius_parm.get())) {
        _radius = _radius_parm;
        _last_radius_param = _radius_parm;
    }
}

float SK_Circle::get_radius() const
{
    return is_positive(_radius) ? _radius : _radius_parm.get();
}

void SK_Circle::calc_velocities(bool init_velocity)
{
    if (_radius <= 0.0f) {
        // Turning on the spot.
        _angular_vel_max = radians(_rate);
        // The acceleration equals the rate per second, so 20 deg/s is reached in one second; for
        // slow rates the minimum makes it quicker.
        _angular_accel = fmaxf(fabsf(_angular_vel_max), ANGULAR_ACCEL_MIN);
    } else {
        // The centripetal acceleration takes at most half the position controller's.
        const float accel_max = _pos_control.get_max_accel_xy_cmss();
        // From v^2 / r = a / 2. With 100 cm/s^2 and radius 1000 the speed is at most 223.6 cm/s,
        // or 0.224 rad/s, so a requested 20 deg/s is cut to about 12.8. The sign of the rate, and
        // so the direction, is kept.
        const float velocity_max = fminf(_pos_control.get_max_speed_xy_cms(), safe_sqrt(0.5f * accel_max * _radius));
        _angular_vel_max = constrain_float(radians(_rate), -velocity_max / _radius, velocity_max / _radius);
        _angular_accel = fmaxf(accel_max / _radius, ANGULAR_ACCEL_MIN);
    }
    if (init_velocity) {
        _angular_vel = 0.0f;
    }
}

// The total angle restarts at 0. Exactly at the centre there is no direction from it to the
// vehicle, so the heading is used there too.
void SK_Circle::init_start_angle(bool use_heading)
{
    _angle_total = 0.0f;
    if (_radius <= 0.0f) {
        _angle = _ahrs.get_yaw();
        return;
    }
    const Vector3f &position = _inav.get_position_neu_cm();
    if (use_heading || (is_equal(position.x, _center.x) && is_equal(position.y, _center.y))) {
        // The vehicle sits behind the centre.
        _angle = wrap_PI(_ahrs.get_yaw() - NV_PI);
    } else {
        // East is the first argument and north the second, so 0 is north and a vehicle due east of
        // the centre gets +90 degrees.
        _angle = wrap_PI(atan2f(position.y - _center.y, position.x - _center.x));
    }
}

// Works in both directions and stops exactly at the limit. A reversed rate passes through 0, and a
// limit lowered by a new radius is approached step by step too.
void SK_Circle::ramp_angular_velocity(float dt)
{
    const float step = fabsf(_angular_accel) * dt;
    if (_angular_vel < _angular_vel_max) {
        _angular_vel = fminf(_angular_vel + step, _angular_vel_max);
    }
    if (_angular_vel > _angular_vel_max) {
        _angular_vel = fmaxf(_angular_vel - step, _angular_vel_max);
    }
}

bool SK_Circle::update(float climb_rate_cms)
{
    calc_velocities(false);
    const float dt = _pos_control.get_dt();
    ramp_angular_velocity(dt);
    _angle = wrap_PI(_angle + _angular_vel * dt);
    _angle_total += _angular_vel * dt;

    Vector3f target = _center;
    if (_terrain_alt) {
        float offset;
        // Returning here leaves the update time unstamped, so is_active turns false once the data
        // has been absent for 200 ms.
        if (!get_terrain_offset(offset)) {
            return false;
        }
        target.z += offset;
    }

    if (is_zero(_radius)) {
        _yaw = _angle * RAD_TO_CD;
    } else {
        target.x += _radius * cosf(_angle);
        target.y += _radius * sinf(_angle);
        // The bearing is taken from the vehicle's estimated position, not from the target, so it
        // still faces the centre when the vehicle lags.
        _yaw = get_bearing_cd(_inav.get_position_xy_cm(), Vector2f(_center.x, _center.y));
        if ((_options.get() & OPTION_FACE_DIRECTION_OF_TRAVEL) != 0) {
            // North of the centre the bearing to it is 18000; flying clockwise, 18000 - 9000 =
            // 9000 is east, the direction of travel.
            _yaw = wrap_360_cd(is_positive(_rate) ? _yaw - 9000.0f : _yaw + 9000.0f);
        }
    }

    Vector2f position(target.x, target.y);
    Vector2f zero_vel;
    _pos_control.input_pos_vel_accel_xy(position, zero_vel, Vector2f(), true);
    // Above terrain the height follows the centre plus the terrain offset, and climb_rate_cms is
    // not used. Otherwise the climb rate moves the height target and the centre's height plays no
    // part.
    if (_terrain_alt) {
        float vel_z = 0.0f;
        _pos_control.input_pos_vel_accel_z(target.z, vel_z, 0.0f, true);
    } else {
        _pos_control.set_pos_target_z_from_climb_rate_cm(climb_rate_cms);
    }
    // Only the horizontal controller is run here; the vertical one has just its target set.
    _pos_control.update_xy_controller();
    _last_update_ms = NV_HAL::millis();
    return true;
}

bool SK_Circle::is_active() const
{
    // The unsigned difference stays right when the millisecond counter wraps.
    return NV_HAL::millis() - _last_update_ms < ACTIVE_TIMEOUT_MS;
}

// Measured from the stopping point, since the vehicle cannot halt where it is now. The height
// returned is the centre's, above terrain when the flag is set.
void SK_Circle::get_closest_point_on_circle(Vector3f &result) const
{
    if (_radius <= 0.0f) {
        result = _center;
        return;
    }
    Vector2f stopping_point;
    _pos_control.get_stopping_point_xy_cm(stopping_point);
    const Vector2f center_xy(_center.x, _center.y);
    const Vector2f from_center = stopping_point - center_xy;
    const float distance = from_center.length();
    Vector2f point;
    if (is_zero(distance)) {
        // At the centre: the point one radius behind the vehicle.
        point = center_xy - Vector2f(_ahrs.cos_yaw(), _ahrs.sin_yaw()) * _radius;
    } else {
        // Scales the offset to the radius: a stopping point at (300, 400) from the centre is 500
        // cm away, so radius 1000 gives (600, 800).
        point = center_xy + from_center * (_radius / distance);
    }
    result = Vector3f(point.x, point.y, _center.z);
}

SK_NavTerrain::Source SK_Circle::get_terrain_source() const
{
    return _terrain.source(true);
}

// The source is asked for anew on each call, so update follows a change of source during the
// circle.
bool SK_Circle::get_terrain_offset(float &offset_cm) const
{
    return _terrain.offset_cm(get_terrain_source(), _inav.get_position_z_up_cm(), offset_cm);
}
