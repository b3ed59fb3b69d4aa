/*
 * Writes two log records for one GPS instance in a single call: the fix, then its quality and
 * timing. Both carry the same time stamp and instance number, so a reader can pair them. The
 * values come from the instance's state and timing entries, except the RTCM fragment counts, which
 * are not kept per instance.
 */
#include <algorithm>

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_log_structure.h"

namespace {

// An accuracy in cm for the log: 0 when unknown, at most 65535.
uint16_t accuracy_cm(bool known, float accuracy_m)
{
    // The cap comes before the cast because a float beyond the uint16_t range has no defined
    // conversion: 1.5 m gives 150, and 700 m gives 65535.
    return known ? uint16_t(std::min(accuracy_m * 100, 65535.0f)) : 0;
}

}  // namespace

void NV_GPS::Write_GPS(uint8_t instance)
{
    NV_Logger *logger = NV::logger();
    // The instance is checked here, before it indexes state and timing.
    if (logger == nullptr || instance >= GPS_MAX_INSTANCES) {
        return;
    }
    const uint64_t time_us = NV_HAL::micros64();
    const GPS_State &st = state[instance];

    log_GPS gps = zeroed_packet<log_GPS>(LOG_GPS_MSG);
    gps.time_us = time_us;
    gps.instance = instance;
    gps.status = status(instance);
    gps.gps_week_ms = st.week_ms;
    gps.gps_week = st.week;
    gps.num_sats = st.num_sats;
    gps.hdop = st.hdop;
    gps.latitude = st.location.lat;
    gps.longitude = st.location.lng;
    gps.altitude = st.location.alt;
    gps.ground_speed = st.ground_speed;
    gps.ground_course = st.ground_course;
    gps.vel_z = st.velocity.z;
    // A logged 0 means either no yaw or a heading of 0.
    gps.yaw = st.have_yaw ? st.yaw_deg : 0;
    gps.used = uint8_t(primary_instance == instance);
    logger->WriteBlock(&gps, sizeof(gps));

    log_GPA gpa = zeroed_packet<log_GPA>(LOG_GPA_MSG);
    gpa.time_us = time_us;
    gpa.instance = instance;
    gpa.vdop = st.vdop;
    gpa.hacc = accuracy_cm(st.have_horizontal_accuracy, st.horizontal_accuracy);
    gpa.vacc = accuracy_cm(st.have_vertical_accuracy, st.vertical_accuracy);
    gpa.sacc = accuracy_cm(st.have_speed_accuracy, st.speed_accuracy);
    gpa.yaw_accuracy = st.have_yaw_accuracy ? st.yaw_accuracy : 0;
    gpa.have_vv = uint8_t(st.have_vertical_velocity);
    gpa.sample_ms = timing[instance].last_message_ms;
    gpa.delta_ms = timing[instance].delta_time_ms;
    gpa.undulation = st.have_undulation ? st.undulation : 0;
    gpa.rtcm_frags_used = rtcm_stats.fragments_used;
    gpa.rtcm_frags_discarded = rtcm_stats.fragments_discarded;
    logger->WriteBlock(&gpa, sizeof(gpa));
}
