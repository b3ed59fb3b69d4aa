/*
 * Supplies the terrain database with the vehicle's position, home, velocity and fix state from the
 * attitude reference and the GPS. Singletons are looked up on each call, and a missing one yields
 * false, so callers must check the result before using the output.
 */
#include "control/terrain/terrain_links.h"

#include "estimation/ahrs/ahrs.h"
#include "sensors/gps/gps.h"

NV_TerrainVehicleLinks &NV_TerrainVehicleLinks::instance()
{
    static NV_TerrainVehicleLinks links;
    return links;
}

bool NV_TerrainVehicleLinks::get_location(Location &loc)
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    return ahrs != nullptr && ahrs->get_location(loc);
}

bool NV_TerrainVehicleLinks::get_home(Location &home)
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    // Home is copied out only once set; otherwise the caller's `home` is left untouched.
    if (ahrs == nullptr || !ahrs->home_is_set()) {
        return false;
    }
    home = ahrs->get_home();
    return true;
}

bool NV_TerrainVehicleLinks::position_valid_for_reference()
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    nav_filter_status status;
    return ahrs != nullptr && ahrs->get_filter_status(status) && status.flags.attitude_ok &&
           status.flags.horiz_pos_abs_ok && status.flags.vert_pos_ok;
}

bool NV_TerrainVehicleLinks::get_velocity_NED(Vector3f &vel)
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    return ahrs != nullptr && ahrs->get_velocity_NED(vel);
}

bool NV_TerrainVehicleLinks::gps_3d_fix()
{
    const NV_GPS *gps = NV::gps();
    // The comparison also accepts fix types ranked above a 3D fix.
    return gps != nullptr && gps->status() >= NV_GPS::FIX_3D;
}
