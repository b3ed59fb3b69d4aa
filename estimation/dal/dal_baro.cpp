/*
 * Copies the barometer links into the RBRH record and one RBRI record per counted sensor, handing
 * each to WriteLogMessage with its previous value.
 */
#include "estimation/dal/dal_baro.h"

#include "estimation/dal/dal.h"

void NV_DAL_Baro::update_calibration()
{
    NV_DAL::links().baro_update_calibration();
}

void NV_DAL_Baro::start_frame(NV_DAL &dal)
{
    NV_DAL_Links &links = NV_DAL::links();
    const log_RBRH old = _RBRH;
    _RBRH.primary = links.baro_primary();
    // A count of 4 is stored as 3, which keeps the loop below inside _RBRI.
    _RBRH.num_instances = links.baro_count() < BARO_MAX_INSTANCES ? links.baro_count() : BARO_MAX_INSTANCES;
    dal.WriteLogMessage(LOG_RBRH_MSG, &_RBRH, &old, sizeof(_RBRH), _RBRH_failed);
    // Slots past the count keep their older values.
    for (uint8_t i = 0; i < _RBRH.num_instances; i++) {
        log_RBRI &r = _RBRI[i];
        const log_RBRI old_i = r;
        r.last_update_ms = links.baro_last_update_ms(i);
        r.altitude = links.baro_altitude(i);
        r.healthy = links.baro_healthy(i);
        r.instance = i;
        dal.WriteLogMessage(LOG_RBRI_MSG, &r, &old_i, sizeof(r), _RBRI_failed[i]);
    }
}
