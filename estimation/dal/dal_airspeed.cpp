/*
 * Copies the airspeed links into the frame's RASH and RASI records and hands each one to
 * WriteLogMessage together with its value from the previous frame.
 */
#include "estimation/dal/dal_airspeed.h"

#include "estimation/dal/dal.h"

void NV_DAL_Airspeed::start_frame(NV_DAL &dal)
{
    NV_DAL_Links &links = NV_DAL::links();
    const log_RASH old = _RASH;
    _RASH.primary = links.airspeed_primary();
    _RASH.num_sensors = links.airspeed_count();
    dal.WriteLogMessage(LOG_RASH_MSG, &_RASH, &old, sizeof(_RASH), _RASH_failed);
    // Both slots are refreshed whatever num_sensors says, so neither holds values from an older
    // frame.
    for (uint8_t i = 0; i < AIRSPEED_MAX_SENSORS; i++) {
        log_RASI &r = _RASI[i];
        const log_RASI old_i = r;
        r.airspeed = links.airspeed(i);
        r.last_update_ms = links.airspeed_last_update_ms(i);
        r.healthy = links.airspeed_healthy(i);
        r.use = links.airspeed_use(i);
        r.instance = i;
        dal.WriteLogMessage(LOG_RASI_MSG, &r, &old_i, sizeof(r), _RASI_failed[i]);
    }
}
