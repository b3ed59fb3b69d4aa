/*
 * Takes the frame's compass snapshot from the Compass singleton into one RMGH record and an RMGI
 * record per counted compass, each logged against its previous value. The getters answer from
 * these records alone, so the filter reads the same values through the whole frame, and a replayed
 * record reads like a live one.
 */
#include "estimation/dal/dal_compass.h"

#include "estimation/dal/dal.h"
#include "sensors/compass/compass.h"

void NV_DAL_Compass::start_frame(NV_DAL &dal)
{
    const Compass *compass = Compass::get_singleton();
    const log_RMGH old = _RMGH;
    if (compass == nullptr) {
        // Without a compass library the header goes to all zeros, so available() is false and
        // get_count() is 0. The per-compass records keep their last values.
        _RMGH = log_RMGH{};
        dal.WriteLogMessage(LOG_RMGH_MSG, &_RMGH, &old, sizeof(_RMGH), _RMGH_failed);
        return;
    }
    _RMGH.declination = compass->get_declination();
    _RMGH.first_usable = compass->get_primary();
    // Usable means the library runs and its first usable compass is there.
    _RMGH.available = compass->available() && compass->available(_RMGH.first_usable);
    _RMGH.count = compass->get_count() < COMPASS_MAX_INSTANCES ? compass->get_count() : COMPASS_MAX_INSTANCES;
    _RMGH.auto_declination_enabled = compass->auto_declination_enabled();
    _RMGH.num_enabled = compass->get_num_enabled();
    _RMGH.learn_offsets_enabled = compass->get_learn_type() == LEARN_INFLIGHT_EKF;
    _RMGH.consistent = compass->consistent();
    dal.WriteLogMessage(LOG_RMGH_MSG, &_RMGH, &old, sizeof(_RMGH), _RMGH_failed);

    for (uint8_t i = 0; i < _RMGH.count; i++) {
        log_RMGI &r = _RMGI[i];
        // The copy has to be taken before the fields are overwritten, since r refers to the stored
        // record itself.
        const log_RMGI old_i = r;
        r.last_update_usec = compass->last_update_usec(i);
        const Vector3f &offsets = compass->get_offsets(i);
        r.offsets_x = offsets.x;
        r.offsets_y = offsets.y;
        r.offsets_z = offsets.z;
        const Vector3f &field = compass->get_field(i);
        r.field_x = field.x;
        r.field_y = field.y;
        r.field_z = field.z;
        r.use_for_yaw = compass->use_for_yaw(i);
        r.healthy = compass->healthy(i);
        r.have_scale_factor = compass->have_scale_factor(i);
        r.instance = i;
        dal.WriteLogMessage(LOG_RMGI_MSG, &r, &old_i, sizeof(r), _RMGI_failed[i]);
    }
}

Vector3f NV_DAL_Compass::get_offsets(uint8_t i) const
{
    // An i of 3 or more reads compass 0.
    const log_RMGI &r = _RMGI[index(i)];
    return Vector3f(r.offsets_x, r.offsets_y, r.offsets_z);
}

Vector3f NV_DAL_Compass::get_field(uint8_t i) const
{
    const log_RMGI &r = _RMGI[index(i)];
    return Vector3f(r.field_x, r.field_y, r.field_z);
}
