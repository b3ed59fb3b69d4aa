/*
 * Fills the GPS records from the GPS front end and builds a Location for each receiver from them.
 * Live data enters through start_frame and replayed data through handle_message; both call
 * set_location, so location() agrees with the RGPJ record either way. A receiver's data is split
 * over two records: the accuracies and the yaw lie in RGPJ but their valid bits in RGPI, so those
 * getters need both records of the same frame.
 */
#include "estimation/dal/dal_gps.h"

#include "estimation/dal/dal.h"
#include "sensors/gps/gps.h"

void NV_DAL_GPS::start_frame(NV_DAL &dal)
{
    const NV_GPS *gps = NV_GPS::get_singleton();
    const log_RGPH old = _RGPH;
    _RGPH.num_sensors = gps != nullptr ? gps->num_sensors() : 0;
    _RGPH.primary_sensor = gps != nullptr ? gps->primary_sensor() : 0;
    dal.WriteLogMessage(LOG_RGPH_MSG, &_RGPH, &old, sizeof(_RGPH), _RGPH_failed);
    // The header with its zero count is already logged here; the receivers' records stay as they
    // were.
    if (gps == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < GPS_MAX_INSTANCES; i++) {
        const log_RGPI old_i = _RGPI[i];
        const log_RGPJ old_j = _RGPJ[i];
        log_RGPI &ri = _RGPI[i];
        log_RGPJ &rj = _RGPJ[i];

        uint8_t status = uint8_t(gps->status(i));
        // While the GPS is force disabled, a status of 3 is stored as 1, but 0 stays 0 so that a
        // missing receiver does not turn into one without a fix.
        if (gps->is_force_disabled() && status != NO_GPS) {
            status = NO_FIX;
        }
        ri.status = status;
        const Vector3f &offset = gps->get_antenna_offset(i);
        ri.antenna_offset_x = offset.x;
        ri.antenna_offset_y = offset.y;
        ri.antenna_offset_z = offset.z;
        ri.num_sats = gps->num_sats(i);
        ri.instance = i;

        // The packed records' fields are read through aligned copies.
        float hacc = 0.0f, vacc = 0.0f, lag = 0.0f, sacc = 0.0f, yaw = 0.0f, yaw_acc = 0.0f;
        uint32_t yaw_ms = 0;
        uint8_t flags = 0;
        if (gps->get_state(i).have_vertical_velocity) {
            flags |= HAVE_VERTICAL_VELOCITY;
        }
        // Each valid bit follows the call's result, while the value is stored in either case. With
        // only horizontal and speed accuracy valid, flags ends as 2 + 16 = 18.
        if (gps->horizontal_accuracy(i, hacc)) {
            flags |= HORIZONTAL_ACCURACY_VALID;
        }
        if (gps->vertical_accuracy(i, vacc)) {
            flags |= VERTICAL_ACCURACY_VALID;
        }
        if (gps->get_lag(i, lag)) {
            flags |= LAG_VALID;
        }
        if (gps->speed_accuracy(i, sacc)) {
            flags |= SPEED_ACCURACY_VALID;
        }
        if (gps->gps_yaw_deg(i, yaw, yaw_acc, yaw_ms)) {
            flags |= GPS_YAW_VALID;
        }
        rj.horizontal_accuracy = hacc;
        rj.vertical_accuracy = vacc;
        ri.lag_sec = lag;
        rj.speed_accuracy = sacc;
        rj.yaw_deg = yaw;
        rj.yaw_accuracy_deg = yaw_acc;
        rj.yaw_deg_time_ms = yaw_ms;
        ri.flags = flags;

        rj.last_message_time_ms = gps->last_message_time_ms(i);
        const Location &loc = gps->location(i);
        rj.lat = loc.lat;
        rj.lng = loc.lng;
        rj.alt = loc.alt;
        const Vector3f &vel = gps->velocity(i);
        rj.velocity_x = vel.x;
        rj.velocity_y = vel.y;
        rj.velocity_z = vel.z;
        rj.hdop = gps->get_hdop(i);
        rj.instance = i;
        // Has to follow the writes of lat, lng and alt, because it reads them back from the
        // record.
        set_location(i);

        dal.WriteLogMessage(LOG_RGPI_MSG, &ri, &old_i, sizeof(ri), _RGPI_failed[i]);
        dal.WriteLogMessage(LOG_RGPJ_MSG, &rj, &old_j, sizeof(rj), _RGPJ_failed[i]);
    }
}

void NV_DAL_GPS::set_location(uint8_t i)
{
    // There is no index() check here: i must be below GPS_MAX_INSTANCES, which the loop in
    // start_frame and the test in handle_message ensure.
    const log_RGPJ &rj = _RGPJ[i];
    _location[i] = Location(rj.lat, rj.lng, rj.alt, Location::AltFrame::ABSOLUTE);
}

void NV_DAL_GPS::handle_message(const log_RGPJ &msg)
{
    // Dropped rather than mapped to 0 as in the getters, since storing it there would overwrite
    // receiver 0.
    if (msg.instance >= GPS_MAX_INSTANCES) {
        return;
    }
    _RGPJ[msg.instance] = msg;
    set_location(msg.instance);
}

Vector3f NV_DAL_GPS::velocity(uint8_t i) const
{
    const log_RGPJ &r = _RGPJ[index(i)];
    return Vector3f(r.velocity_x, r.velocity_y, r.velocity_z);
}

bool NV_DAL_GPS::speed_accuracy(uint8_t i, float &sacc) const
{
    // sacc is overwritten even when the result is false, so callers must test the result before
    // using it. The other getters with a bool result do the same.
    sacc = _RGPJ[index(i)].speed_accuracy;
    return flag(i, SPEED_ACCURACY_VALID);
}

bool NV_DAL_GPS::horizontal_accuracy(uint8_t i, float &hacc) const
{
    hacc = _RGPJ[index(i)].horizontal_accuracy;
    return flag(i, HORIZONTAL_ACCURACY_VALID);
}

bool NV_DAL_GPS::vertical_accuracy(uint8_t i, float &vacc) const
{
    vacc = _RGPJ[index(i)].vertical_accuracy;
    return flag(i, VERTICAL_ACCURACY_VALID);
}

bool NV_DAL_GPS::get_lag(uint8_t i, float &lag_sec) const
{
    // Unlike the accuracies, the lag shares the RGPI record with its valid bit.
    lag_sec = _RGPI[index(i)].lag_sec;
    return flag(i, LAG_VALID);
}

Vector3f NV_DAL_GPS::get_antenna_offset(uint8_t i) const
{
    const log_RGPI &r = _RGPI[index(i)];
    return Vector3f(r.antenna_offset_x, r.antenna_offset_y, r.antenna_offset_z);
}

bool NV_DAL_GPS::gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    const log_RGPJ &r = _RGPJ[index(i)];
    yaw_deg = r.yaw_deg;
    accuracy_deg = r.yaw_accuracy_deg;
    time_ms = r.yaw_deg_time_ms;
    return flag(i, GPS_YAW_VALID);
}
