/*
 * Passes distances from an I2C bus thread to the rest of the backend under its semaphore. A driver
 * can add readings for `update_from_readings()` to average and clear, or store a distance with
 * `set_distance_cm()`, which sets the status at once.
 */
#include "sensors/rangefinder/rangefinder_backend_i2c.h"

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"

void NV_RangeFinder_Backend_I2C::add_reading(float distance)
{
    WITH_SEMAPHORE(_sem);
    _readings.add(distance);
}

void NV_RangeFinder_Backend_I2C::update_from_readings(float units_per_metre, uint32_t timeout_ms)
{
    WITH_SEMAPHORE(_sem);
    // With no readings the old distance stays; a gap of exactly `timeout_ms` is still in time.
    if (_readings.result(state.distance_m, units_per_metre)) {
        _readings = ReadingSum();
        state.last_reading_ms = NV_HAL::millis();
        update_status();
    } else if (NV_HAL::millis() - state.last_reading_ms > timeout_ms) {
        set_status(RangeFinder::Status::NO_DATA);
    }
}

void NV_RangeFinder_Backend_I2C::set_distance_cm(float distance_cm)
{
    WITH_SEMAPHORE(_sem);
    state.distance_m = distance_cm / 100.0f;
    state.last_reading_ms = NV_HAL::millis();
    update_status();
}

void NV_RangeFinder_Backend_I2C::set_no_data()
{
    WITH_SEMAPHORE(_sem);
    set_status(RangeFinder::Status::NO_DATA);
}

bool watchdog_reset_while_armed()
{
    return hal.util != nullptr && hal.util->was_watchdog_reset() && hal.util->last_persistent_data.was_armed;
}
