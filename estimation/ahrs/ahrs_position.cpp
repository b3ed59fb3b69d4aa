// Home, the origin and the positions relative to them.
#include "board/hal/hal.h"
#include "board/hal/gcs_text.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"

// Stores home with its altitude made absolute, then announces it and saves it for
// load_watchdog_home. A location that is all zero, out of range or not convertible to the absolute
// frame is refused and leaves the old home in place.
bool NV_AHRS::set_home(const Location &loc)
{
    WITH_SEMAPHORE(_rsem);
    if ((loc.lat == 0 && loc.lng == 0 && loc.alt == 0) || !loc.check_latlng()) {
        return false;
    }
    Location absolute = loc;
    // Heights are later taken as differences from _home.alt, which hold only if both sides share
    // the absolute frame.
    if (!absolute.change_alt_frame(Location::AltFrame::ABSOLUTE)) {
        return false;
    }
    // Must come before _home_is_set is raised: only the first home is logged as an event, and the
    // flag is what tells.
    if (!_home_is_set) {
        if (NV_Logger *logger = NV::logger()) {
            logger->Write_Event(LOG_EVENT_SET_HOME);
        }
    }
    _home = absolute;
    _home_is_set = true;
    Log_Write_Home_And_Origin();
    if (GCS *gcs = GCS::get_singleton()) {
        gcs->send_message(MSG_HOME_POSITION);
        gcs->send_message(MSG_GPS_GLOBAL_ORIGIN);
    }
    PersistentData &pd = hal.util->persistent_data;
    pd.home_lat = _home.lat;
    pd.home_lng = _home.lng;
    pd.home_alt = _home.alt;
    return true;
}

// After a watchdog reset, home as the last boot had it.
void NV_AHRS::load_watchdog_home()
{
    const PersistentData &pd = hal.util->persistent_data;
    // Latitude and longitude both zero mean no home was saved; altitude is not tested, as 0 is a
    // valid height.
    if (!hal.util->was_watchdog_reset() || (pd.home_lat == 0 && pd.home_lng == 0)) {
        return;
    }
    _home = Location(pd.home_lat, pd.home_lng, pd.home_alt, Location::AltFrame::ABSOLUTE);
    _home_is_set = true;
    _home_locked = true;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Restored watchdog home");
}

bool NV_AHRS::home(Location &out)
{
    if (!_home_is_set) {
        return false;
    }
    out = _home;
    return true;
}

bool NV_AHRS::origin(Location &out)
{
    return get_origin(out);
}

bool NV_AHRS::terrain_height_amsl(const Location &loc, float &height_m)
{
    return _terrain_source != nullptr && _terrain_source(loc, height_m);
}

bool NV_AHRS::_get_origin(EKFType type, Location &ret) const
{
    switch (type) {
    case EKFType::DCM:
        return _dcm.get_origin(ret);
    case EKFType::THREE:
        return EKF3.getOriginLLH(ret);
    }
    return false;
}

// The configured estimator's origin, or while armed the active one's.
bool NV_AHRS::_get_origin(Location &ret) const
{
    if (_get_origin(ekf_type(), ret)) {
        return true;
    }
    // For example, with the filter configured but DCM active while armed, a filter without an
    // origin gives way to DCM's.
    return armed() && _get_origin(active_EKF_type(), ret);
}

// The location is offered to the filter whichever estimator is active, but true is returned only
// when the filter is also the active one. So false does not prove that the filter refused it.
bool NV_AHRS::set_origin(const Location &loc)
{
    WITH_SEMAPHORE(_rsem);
    const bool ret = EKF3.setOriginLLH(loc);
    return active_EKF_type() == EKFType::THREE && ret;
}

bool NV_AHRS::_get_relative_position_NED_origin(Vector3f &vec) const
{
    if (active_EKF_type() == EKFType::DCM) {
        return _dcm.get_relative_position_NED_origin(vec);
    }
    Vector2f pos_ne;
    float pos_d;
    // Both parts must be valid before vec is written, so a failure here leaves the caller's vector
    // untouched.
    if (!EKF3.getPosNE(pos_ne) || !EKF3.getPosD(pos_d)) {
        return false;
    }
    vec = Vector3f(pos_ne.x, pos_ne.y, pos_d);
    return true;
}

bool NV_AHRS::_get_relative_position_NE_origin(Vector2f &pos_ne) const
{
    if (active_EKF_type() == EKFType::DCM) {
        return _dcm.get_relative_position_NE_origin(pos_ne);
    }
    return EKF3.getPosNE(pos_ne);
}

bool NV_AHRS::_get_relative_position_D_origin(float &pos_d) const
{
    if (active_EKF_type() == EKFType::DCM) {
        return _dcm.get_relative_position_D_origin(pos_d);
    }
    return EKF3.getPosD(pos_d);
}

bool NV_AHRS::get_relative_position_NED_origin(Vector3f &vec) const
{
    return _get_relative_position_NED_origin(vec);
}

bool NV_AHRS::get_relative_position_NE_origin(Vector2f &pos_ne) const
{
    return _get_relative_position_NE_origin(pos_ne);
}

bool NV_AHRS::get_relative_position_D_origin(float &pos_d) const
{
    return _get_relative_position_D_origin(pos_d);
}

// Down from home, m: through the origin when there is one, else from the GPS altitude
// (AHRS_GPS_USE 2) or the barometer.
void NV_AHRS::get_relative_position_D_home(float &pos_d) const
{
    const float baro_down = -sensors().baro_altitude();
    if (!_home_is_set) {
        pos_d = baro_down;
        return;
    }
    float origin_d;
    Location origin;
    if (get_relative_position_D_origin(origin_d) && get_origin(origin)) {
        // Altitudes are in cm. With the vehicle 5 m above an origin at 10000 and home at 9000,
        // this is -5 - 10 = -15, so 15 m above home.
        pos_d = origin_d - float(origin.alt - _home.alt) * 0.01f;
        return;
    }
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    if (params.gps_use.get() == 2 && gps.status >= NV_AHRS_Sensors::FIX_3D) {
        // The same case by GPS: 9000 - 10500 is -1500 cm, or -15 m down.
        pos_d = float(_home.alt - gps.location.alt) * 0.01f;
        return;
    }
    pos_d = baro_down;
}

bool NV_AHRS::get_relative_position_NE_home(Vector2f &pos_ne) const
{
    // Works from the cached location, so it needs a home but asks for no origin.
    Location loc;
    if (!_home_is_set || !get_location(loc)) {
        return false;
    }
    pos_ne = _home.get_distance_NE(loc);
    return true;
}
