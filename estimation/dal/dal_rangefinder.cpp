/*
 * Copies the rangefinder library's readings into log records at each frame start and passes each
 * record, with its previous contents, to the DAL's log writer. The filter's queries then read
 * those copies, so they give the same answers for the whole frame. Logged records can also enter
 * through handle_message, which fills the same slots. A slot counts only while its _have_backend
 * flag is set.
 */
#include "estimation/dal/dal_rangefinder.h"

#include "core/internal_error/internal_error.h"
#include "estimation/dal/dal.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rangefinder/rangefinder_backend.h"

void NV_DAL_RangeFinder::start_frame(NV_DAL &dal)
{
    // Without a rangefinder library the earlier snapshot stays as it was and nothing is logged.
    const RangeFinder *rng = RangeFinder::get_singleton();
    if (rng == nullptr) {
        return;
    }
    const log_RRNH old = _RRNH;
    _RRNH.ground_clearance_cm = rng->ground_clearance_cm_orient(DOWNWARD);
    _RRNH.max_distance_cm = rng->max_distance_cm_orient(DOWNWARD);
    _RRNH.num_sensors = rng->num_sensors();
    dal.WriteLogMessage(LOG_RRNH_MSG, &_RRNH, &old, sizeof(_RRNH), _RRNH_failed);

    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        const NV_RangeFinder_Backend *backend = rng->get_backend(i);
        // Set anew each frame, so a sensor that disappears is hidden from queries although its
        // last record stays in the slot.
        _have_backend[i] = backend != nullptr;
        if (backend == nullptr) {
            continue;
        }
        // A reference, so the writes below land in the stored record; old_i must be a copy taken
        // before them.
        log_RRNI &r = _backend[i]._RRNI;
        const log_RRNI old_i = r;
        const Vector3f &offset = backend->get_pos_offset();
        r.pos_offset_x = offset.x;
        r.pos_offset_y = offset.y;
        r.pos_offset_z = offset.z;
        r.distance_cm = backend->distance_cm();
        r.orientation = uint8_t(backend->orientation());
        r.status = uint8_t(backend->status());
        // Tells handle_message which slot the record belongs to.
        r.instance = i;
        dal.WriteLogMessage(LOG_RRNI_MSG, &r, &old_i, sizeof(r), _backend[i]._RRNI_failed);
    }
}

int16_t NV_DAL_RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    if (orientation == DOWNWARD) {
        return _RRNH.ground_clearance_cm;
    }
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    const RangeFinder *rng = RangeFinder::get_singleton();
    return rng != nullptr ? rng->ground_clearance_cm_orient(orientation) : 0;
}

int16_t NV_DAL_RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    if (orientation == DOWNWARD) {
        return _RRNH.max_distance_cm;
    }
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    const RangeFinder *rng = RangeFinder::get_singleton();
    return rng != nullptr ? rng->max_distance_cm_orient(orientation) : 0;
}

bool NV_DAL_RangeFinder::has_orientation(Rotation orientation) const
{
    for (uint8_t i = 0; i < RANGEFINDER_MAX_INSTANCES; i++) {
        // The flag comes first because an unused slot still holds an orientation, zero or left
        // over.
        if (_have_backend[i] && _backend[i].orientation() == orientation) {
            return true;
        }
    }
    return false;
}

NV_DAL_RangeFinder_Backend *NV_DAL_RangeFinder::get_backend(uint8_t i)
{
    return i < RANGEFINDER_MAX_INSTANCES && _have_backend[i] ? &_backend[i] : nullptr;
}

void NV_DAL_RangeFinder::handle_message(const log_RRNI &msg)
{
    // The slot number comes from the message: 0 to 9 fit, 10 and above are dropped before they
    // index the arrays.
    if (msg.instance >= RANGEFINDER_MAX_INSTANCES) {
        return;
    }
    _backend[msg.instance].handle_message(msg);
    _have_backend[msg.instance] = true;
}
