/*
 * Sends FrSky D values in two groups with separate timers, both driven by the backend thread's
 * frequent calls to send(). When both are due, the 200 ms group goes out first in the same call.
 */
#include "gcs/frsky_d.h"

#include <math.h>

#include "board/hal/system.h"
#include "gcs/frsky_values.h"

void NV_Frsky_D::send()
{
    const uint32_t now = NV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps. The timer restarts
    // from now, so a late call delays later groups instead of causing a burst.
    if (now - _last_200ms_frame >= 200) {
        _last_200ms_frame = now;
        send_200ms_group();
    }
    if (now - _last_1000ms_frame >= 1000) {
        _last_1000ms_frame = now;
        send_1000ms_group();
    }
}

void NV_Frsky_D::send_200ms_group()
{
    const frsky_values::Gps gps = frsky_values::gps();
    const frsky_values::Battery battery = frsky_values::battery(0);
    // Two values share one number: 12 satellites with fix type 3 are sent as 123.
    send_uint16(DATA_ID_TEMP2, uint16_t(gps.num_sats * 10 + gps.fix_type));
    send_uint16(DATA_ID_TEMP1, uint16_t(frsky_values::flight_mode()));
    send_uint16(DATA_ID_FUEL, battery.remaining_pct);
    send_uint16(DATA_ID_VFAS, uint16_t(lroundf(battery.voltage * 10.0f)));
    send_uint16(DATA_ID_CURRENT, uint16_t(lroundf(battery.current_a * 10.0f)));
    const NavAlt nav = calc_nav_alt();
    // A height below home goes out in two's complement, so -5 m is sent as 65531.
    send_uint16(DATA_ID_BARO_ALT_BP, uint16_t(nav.alt_m));
    send_uint16(DATA_ID_BARO_ALT_AP, uint16_t(nav.alt_cm));
}

void NV_Frsky_D::send_1000ms_group()
{
    send_uint16(DATA_ID_GPS_COURS_BP, heading_deg());
    // Below a 3D fix the group ends after the heading.
    if (frsky_values::gps().fix_type < frsky_values::FIX_3D) {
        return;
    }
    const GpsPosition pos = calc_gps_position();
    send_uint16(DATA_ID_GPS_LAT_BP, pos.lat_deg_min);
    send_uint16(DATA_ID_GPS_LAT_AP, pos.lat_frac);
    send_uint16(DATA_ID_GPS_LAT_NS, pos.lat_ns);
    send_uint16(DATA_ID_GPS_LONG_BP, pos.lon_deg_min);
    send_uint16(DATA_ID_GPS_LONG_AP, pos.lon_frac);
    send_uint16(DATA_ID_GPS_LONG_EW, pos.lon_ew);
    send_uint16(DATA_ID_GPS_SPEED_BP, uint16_t(pos.speed_ms));
    send_uint16(DATA_ID_GPS_SPEED_AP, uint16_t(pos.speed_cm));
    send_uint16(DATA_ID_GPS_ALT_BP, uint16_t(pos.alt_m));
    send_uint16(DATA_ID_GPS_ALT_AP, uint16_t(pos.alt_cm));
}
