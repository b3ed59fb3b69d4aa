/*
 * Answers the camera's questions from the estimator and GPS singletons, looked up on each call,
 * with neutral values when either does not exist.
 */
#include "io/camera/camera_links.h"

#include "estimation/ahrs/ahrs.h"
#include "sensors/gps/gps.h"

bool NV_CameraLinks::get_location(Location &loc)
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        // The camera uses the location without checking the result, so it must be filled; zero
        // coordinates read as no reference in the distance trigger.
        loc.zero();
        return false;
    }
    return ahrs->get_location(loc);
}

NV_CameraLinks::Attitude NV_CameraLinks::get_attitude()
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return Attitude{};
    }
    return Attitude{ahrs->roll_sensor(), ahrs->pitch_sensor(), ahrs->yaw_sensor()};
}

NV_CameraLinks::GpsState NV_CameraLinks::get_gps()
{
    // Zeroed first, so without a GPS the status is below GPS_FIX_3D and the distance trigger stays
    // idle.
    GpsState out{};
    const NV_GPS *gps = NV_GPS::get_singleton();
    if (gps == nullptr) {
        return out;
    }
    const uint8_t primary = gps->primary_sensor();
    const NV_GPS::GPS_State &state = gps->get_state(primary);
    out.status = gps->status(primary);
    out.forced_off = gps->is_force_disabled();
    out.week_ms = state.week_ms;
    out.week = state.week;
    out.alt_cm = state.location.alt;
    out.epoch_usec = gps->time_epoch_usec(primary);
    return out;
}
