/*
 * Answers the attitude reference's sensor queries by forwarding them to the matching front end,
 * which is looked up on every call and not stored. Units and signs pass through unchanged. When
 * there is no compass, GPS or barometer, the query returns a neutral value such as false, 0 or an
 * empty fix, so the estimators need no null checks for these. The airspeed queries are answered
 * inline in the class.
 */
#include "estimation/ahrs/ahrs_sensors.h"

#include "sensors/baro/baro.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

void NV_AHRS_FrontEnds::ins_update()
{
    NV::ins()->update();
}

void NV_AHRS_FrontEnds::ins_wait_for_sample()
{
    NV::ins()->wait_for_sample();
}

float NV_AHRS_FrontEnds::ins_delta_time() const
{
    return NV::ins()->get_delta_time();
}

uint8_t NV_AHRS_FrontEnds::ins_primary_gyro() const
{
    return NV::ins()->get_primary_gyro();
}

uint8_t NV_AHRS_FrontEnds::ins_primary_accel() const
{
    return NV::ins()->get_primary_accel();
}

uint8_t NV_AHRS_FrontEnds::ins_accel_count() const
{
    return NV::ins()->get_accel_count();
}

bool NV_AHRS_FrontEnds::ins_use_accel(uint8_t i) const
{
    return NV::ins()->use_accel(i);
}

bool NV_AHRS_FrontEnds::ins_gyro_healthy(uint8_t i) const
{
    return NV::ins()->get_gyro_health(i);
}

bool NV_AHRS_FrontEnds::ins_accel_healthy(uint8_t i) const
{
    return NV::ins()->get_accel_health(i);
}

bool NV_AHRS_FrontEnds::ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const
{
    return NV::ins()->get_delta_angle(i, angle, dt);
}

// The result must be checked: the reference zeroes both velocity and dt itself when this returns
// false.
bool NV_AHRS_FrontEnds::ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const
{
    return NV::ins()->get_delta_velocity(i, velocity, dt);
}

Vector3f NV_AHRS_FrontEnds::ins_gyro(uint8_t i) const
{
    return NV::ins()->get_gyro(i);
}

Vector3f NV_AHRS_FrontEnds::ins_accel(uint8_t i) const
{
    return NV::ins()->get_accel(i);
}

bool NV_AHRS_FrontEnds::compass_use_for_yaw() const
{
    const Compass *compass = NV::compass();
    return compass != nullptr && compass->use_for_yaw();
}

bool NV_AHRS_FrontEnds::compass_calibrating() const
{
    Compass *compass = NV::compass();
    return compass != nullptr && compass->is_calibrating();
}

uint32_t NV_AHRS_FrontEnds::compass_last_update_usec() const
{
    const Compass *compass = NV::compass();
    // 0 without a compass is a stamp that never advances, so no sample ever looks new.
    return compass != nullptr ? compass->last_update_usec() : 0;
}

bool NV_AHRS_FrontEnds::compass_read()
{
    Compass *compass = NV::compass();
    return compass != nullptr && compass->read();
}

// Without a compass this gives 0, which is also a real heading; compass_use_for_yaw, false in that
// case, tells the two apart.
float NV_AHRS_FrontEnds::compass_heading(const Matrix3f &body_to_ned) const
{
    const Compass *compass = NV::compass();
    return compass != nullptr ? compass->calculate_heading(body_to_ned) : 0.0f;
}

Vector3f NV_AHRS_FrontEnds::compass_field() const
{
    const Compass *compass = NV::compass();
    return compass != nullptr ? compass->get_field() : Vector3f();
}

float NV_AHRS_FrontEnds::compass_declination() const
{
    const Compass *compass = NV::compass();
    return compass != nullptr ? compass->get_declination() : 0.0f;
}

void NV_AHRS_FrontEnds::gps_fix(GpsFix &fix) const
{
    const NV_GPS *gps = NV::gps();
    if (gps == nullptr) {
        // Overwrites the whole struct, so a reused fix cannot keep an old position; status falls
        // to 0, below FIX_2D.
        fix = GpsFix();
        return;
    }
    // The index is read once, so that status, state, fix time and lag are all asked of the same
    // receiver even if the primary changes during the copy.
    const uint8_t primary = gps->primary_sensor();
    const NV_GPS::GPS_State &state = gps->get_state(primary);
    fix.status = gps->status(primary);
    fix.num_sats = state.num_sats;
    fix.last_fix_ms = gps->last_fix_time_ms(primary);
    fix.location = state.location;
    fix.velocity = state.velocity;
    fix.ground_speed = state.ground_speed;
    fix.ground_course = state.ground_course;
    // The lag is given whether or not it can be relied on.
    (void)gps->get_lag(primary, fix.lag);
}

bool NV_AHRS_FrontEnds::baro_healthy() const
{
    const NV_Baro *baro = NV::baro();
    return baro != nullptr && baro->healthy();
}

// 0 without a barometer, which get_relative_position_D_home passes on as no height above home when
// it has no better source.
float NV_AHRS_FrontEnds::baro_altitude() const
{
    const NV_Baro *baro = NV::baro();
    return baro != nullptr ? baro->get_altitude() : 0.0f;
}

float NV_AHRS_FrontEnds::baro_climb_rate() const
{
    NV_Baro *baro = NV::baro();
    return baro != nullptr ? baro->get_climb_rate() : 0.0f;
}

// Sea-level air without a barometer.
float NV_AHRS_FrontEnds::eas2tas() const
{
    NV_Baro *baro = NV::baro();
    // The fallback must not be 0, since the airspeed estimate divides by this ratio.
    return baro != nullptr ? baro->get_EAS2TAS() : 1.0f;
}

void NV_AHRS_FrontEnds::set_board_orientation(Rotation orientation)
{
    // Both sensor kinds get the same rotation, so that their vectors stay in one body frame.
    NV::ins()->set_board_orientation(orientation);
    if (Compass *compass = NV::compass()) {
        compass->set_board_orientation(orientation);
    }
}
