// The ground station's GPS messages: GPS_RAW_INT for receiver 0, GPS2_RAW for receiver 1
// and the RTK baselines from the backends that have them.
#include "core/math/math_util.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"

namespace {

// An accuracy in mm for MAVLink: 0 when unknown.
uint32_t accuracy_mm(bool known, float accuracy_m)
{
    // The cast drops the fraction, so 0.0145 m gives 14. Speed accuracies pass through here too,
    // from m/s to mm/s.
    return known ? uint32_t(accuracy_m * 1000) : 0;
}

}  // namespace

// Fills the GPS_RAW_INT layout for either receiver, then for any instance but 0 copies it into
// GPS2_RAW and adds the RTK satellite count and age. The instance indexes state and timing
// unchecked; the callers below pass 0 and 1.
void NV_GPS::send_gps_raw(mavlink_channel_t chan, uint8_t instance)
{
    const GPS_State &st = state[instance];
    mavlink_gps_raw_int_t raw{};
    // Widened before the multiplication, because 32 bits of microseconds would wrap after about 71
    // minutes.
    raw.time_usec = uint64_t(timing[instance].last_fix_ms) * 1000U;
    raw.fix_type = status(instance);
    raw.lat = st.location.lat;
    raw.lon = st.location.lng;
    raw.alt = st.location.alt * 10;
    raw.eph = st.hdop;
    raw.epv = st.vdop;
    raw.vel = float_to_uint16(st.ground_speed * 100);
    raw.cog = float_to_uint16(st.ground_course * 100);
    raw.satellites_visible = st.num_sats;
    // Both terms are brought to mm: an altitude of 10000 cm with an undulation of 45 m gives
    // 55000.
    raw.alt_ellipsoid = st.have_undulation ? int32_t(st.location.alt * 10 - st.undulation * 1000) : 0;
    raw.h_acc = accuracy_mm(st.have_horizontal_accuracy, st.horizontal_accuracy);
    raw.v_acc = accuracy_mm(st.have_vertical_accuracy, st.vertical_accuracy);
    raw.vel_acc = accuracy_mm(st.have_speed_accuracy, st.speed_accuracy);
    raw.hdg_acc = 0;
    raw.yaw = gps_yaw_cdeg(instance);
    if (instance == 0) {
        mavlink_msg_gps_raw_int_send_struct(chan, &raw);
        return;
    }
    mavlink_gps2_raw_t raw2{};
    raw2.time_usec = raw.time_usec;
    raw2.fix_type = raw.fix_type;
    raw2.lat = raw.lat;
    raw2.lon = raw.lon;
    raw2.alt = raw.alt;
    raw2.eph = raw.eph;
    raw2.epv = raw.epv;
    raw2.vel = raw.vel;
    raw2.cog = raw.cog;
    raw2.satellites_visible = raw.satellites_visible;
    raw2.alt_ellipsoid = raw.alt_ellipsoid;
    raw2.h_acc = raw.h_acc;
    raw2.v_acc = raw.v_acc;
    raw2.vel_acc = raw.vel_acc;
    raw2.hdg_acc = raw.hdg_acc;
    raw2.yaw = raw.yaw;
    raw2.dgps_numch = st.rtk_num_sats;
    raw2.dgps_age = st.rtk_age_ms;
    mavlink_msg_gps2_raw_send_struct(chan, &raw2);
}

void NV_GPS::send_mavlink_gps_raw(mavlink_channel_t chan)
{
    send_gps_raw(chan, 0);
}

void NV_GPS::send_mavlink_gps2_raw(mavlink_channel_t chan)
{
    // Receiver 1 is reported only while a type is set for it; receiver 0 is reported regardless.
    if (_type[1].get() != GPS_TYPE_NONE) {
        send_gps_raw(chan, 1);
    }
}

void NV_GPS::send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance)
{
    // The order matters: the range is checked before drivers is indexed, and the pointer before it
    // is used.
    if (instance < GPS_MAX_RECEIVERS && drivers[instance] != nullptr &&
        drivers[instance]->supports_mavlink_gps_rtk_message()) {
        drivers[instance]->send_mavlink_gps_rtk(chan);
    }
}
