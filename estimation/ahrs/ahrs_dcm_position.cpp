// The direction-cosine estimator's position, velocity and air data: the last GPS fix
// moved by the dead-reckoned offsets, the GPS velocity, and a ground-speed vector and
// airspeed from whatever of air data and GPS there is.
#include <math.h>

#include "board/hal/system.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_dcm.h"

namespace {

// The dead-reckoned position runs on by the last velocity for at most this long, s.
constexpr float POSITION_PROJECTION_MAX_S = 0.5f;

}  // namespace

// Starts at the last fix, adds the dead-reckoned offsets, then projects ahead by the last
// velocity. The location is filled in even when the result is false, which it is until a first
// usable fix has come.
bool NV_AHRS_DCM::get_location(Location &loc) const
{
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    loc = Location();
    loc.lat = _last_lat;
    loc.lng = _last_lng;
    if (_gps_use.get() == 2 && gps.status >= NV_AHRS_Sensors::FIX_3D) {
        loc.alt = gps.location.alt;
    } else {
        // Altitude is in centimetres, so a barometer reading of 12.34 m adds 1234 to home's.
        loc.alt = _front.get_home().alt + int32_t(lrintf(sensors().baro_altitude() * 100.0f));
    }
    loc.offset(_position_offset_north, _position_offset_east);
    if (_have_position) {
        const float since_fix_s =
            constrain_float(float(NV_HAL::millis() - _last_pos_ms) * 0.001f, 0.0f, POSITION_PROJECTION_MAX_S);
        // The limit covers only the time since the fix; the receiver's lag is added on top. At 20
        // m/s, 0.3 s after a fix with 0.2 s of lag, the position moves on 10 m.
        const float dt = since_fix_s + gps.lag;
        loc.offset(_last_velocity.x * dt, _last_velocity.y * dt);
    }
    return _have_position;
}

bool NV_AHRS_DCM::get_velocity_NED(Vector3f &vec) const
{
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    if (gps.status < NV_AHRS_Sensors::FIX_3D) {
        return false;
    }
    vec = gps.velocity;
    return true;
}

bool NV_AHRS_DCM::get_vert_pos_rate_D(float &velocity) const
{
    Vector3f velned;
    if (get_velocity_NED(velned)) {
        velocity = velned.z;
        return true;
    }
    if (sensors().baro_healthy()) {
        // Climb rate is positive upwards and this velocity positive downwards, hence the sign.
        velocity = -sensors().baro_climb_rate();
        return true;
    }
    return false;
}

// Home stands in until an origin is set. An all-zero location counts as unset, so with neither
// there is no origin.
bool NV_AHRS_DCM::get_origin(Location &ret) const
{
    ret = _last_origin;
    if (ret.is_zero()) {
        ret = _front.get_home();
    }
    return !ret.is_zero();
}

bool NV_AHRS_DCM::get_relative_position_NED_origin(Vector3f &vec) const
{
    Location origin;
    Location loc;
    if (!get_origin(origin) || !get_location(loc)) {
        return false;
    }
    vec = origin.get_distance_NED(loc);
    return true;
}

bool NV_AHRS_DCM::get_relative_position_NE_origin(Vector2f &pos_ne) const
{
    Vector3f pos;
    // The horizontal and vertical forms both go through the full vector, so they become available
    // and fail together.
    if (!get_relative_position_NED_origin(pos)) {
        return false;
    }
    pos_ne = Vector2f(pos.x, pos.y);
    return true;
}

bool NV_AHRS_DCM::get_relative_position_D_origin(float &pos_d) const
{
    Vector3f pos;
    if (!get_relative_position_NED_origin(pos)) {
        return false;
    }
    pos_d = pos.z;
    return true;
}

bool NV_AHRS_DCM::get_unconstrained_airspeed_estimate(uint8_t index, float &airspeed) const
{
    if (sensors().airspeed_enabled(index) && sensors().airspeed_healthy(index)) {
        airspeed = sensors().airspeed(index);
        return true;
    }
    // Written before the result is known, so a caller told false still receives the last airspeed
    // derived from GPS. groundspeed_vector() relies on that in its final fallback.
    airspeed = _last_airspeed;
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    return _front.get_wind_estimation_enabled() && have_gps(gps);
}

bool NV_AHRS_DCM::airspeed_estimate(uint8_t index, float &airspeed) const
{
    const bool ok = get_unconstrained_airspeed_estimate(index, airspeed);
    const uint8_t wind_max = uint8_t(_front.params.wind_max.get());
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    if (ok && wind_max != 0 && gps.status >= NV_AHRS_Sensors::FIX_2D) {
        // The true airspeed lies within the wind limit of the ground speed.
        const float eas2tas = sensors().eas2tas();
        // Ground speed compares with true airspeed, so the limit is applied after conversion and
        // the result converted back. With a ground speed of 20, a wind limit of 10 and a ratio of
        // 1, an estimate of 35 becomes 30.
        const float true_airspeed =
            constrain_float(airspeed * eas2tas, gps.ground_speed - float(wind_max), gps.ground_speed + float(wind_max));
        airspeed = true_airspeed / eas2tas;
    }
    return ok;
}

bool NV_AHRS_DCM::airspeed_estimate(float &airspeed) const
{
    return airspeed_estimate(sensors().airspeed_primary(), airspeed);
}

// From air data and the GPS, blended by a complementary filter when there are both.
Vector2f NV_AHRS_DCM::groundspeed_vector()
{
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    float airspeed = 0.0f;
    const bool got_airspeed = airspeed_estimate(airspeed);
    const bool got_gps = gps.status >= NV_AHRS_Sensors::FIX_2D;
    const Vector2f wind_xy(_wind.x, _wind.y);
    Vector2f gnd_vel_ads;
    if (got_airspeed) {
        const float true_airspeed = airspeed * sensors().eas2tas();
        gnd_vel_ads = Vector2f(_cos_yaw, _sin_yaw) * true_airspeed + wind_xy;
    }
    Vector2f gnd_vel_gps;
    if (got_gps) {
        const float course = radians(gps.ground_course);
        gnd_vel_gps = Vector2f(cosf(course), sinf(course)) * gps.ground_speed;
    }
    if (got_airspeed && got_gps) {
        const float beta = _beta.get();
        // The GPS supplies the slow part and changes in the air data the quick part. With beta
        // 0.1, each call takes in a tenth of the new GPS velocity. The filter steps once per call,
        // so its time constant depends on how often this is called.
        _lp = gnd_vel_gps * beta + _lp * (1.0f - beta);
        _hp = (gnd_vel_ads - _last_gnd_vel_ads) + _hp * (1.0f - beta);
        _last_gnd_vel_ads = gnd_vel_ads;
        return _lp + _hp;
    }
    if (got_airspeed) {
        return gnd_vel_ads;
    }
    if (got_gps) {
        return gnd_vel_gps;
    }
    // Reached with neither a valid airspeed nor a fix: the last known airspeed along the present
    // heading is used, and zero when there is none.
    if (airspeed > 0.0f) {
        return Vector2f(_cos_yaw, _sin_yaw) * airspeed + wind_xy;
    }
    return Vector2f();
}
