/*
 * Polls the camera driver and holds its latest line of sight for up to a second.
 */
#include "control/precland/precland_irlock.h"

#include "board/hal/system.h"

void SK_PrecLand_IRLock::init()
{
    _irlock.init(_bus);
}

void SK_PrecLand_IRLock::update()
{
    _state.healthy = _irlock.healthy();
    _irlock.update();
    // The time is stored only once the vector was obtained, so a failed read is tried again on the
    // next pass.
    if (_state.healthy && _irlock.last_update_ms() != _los_meas_time_ms &&
        _irlock.get_unit_vector_body(_los_meas_body)) {
        _los_meas_time_ms = _irlock.last_update_ms();
        _have_los_meas = true;
    }
    _have_los_meas = _have_los_meas && NV_HAL::millis() - _los_meas_time_ms <= MEASUREMENT_TIMEOUT_MS;
}

bool SK_PrecLand_IRLock::get_los_body(Vector3f &dir_body)
{
    if (!_have_los_meas) {
        return false;
    }
    dir_body = _los_meas_body;
    return true;
}
