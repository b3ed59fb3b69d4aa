/*
 * Passes a driver's averaged reading to the front end's sensor table and judges there whether the
 * sensor is healthy. backend_update first runs the driver's update, which may publish through
 * _copy_to_frontend, then tests the timestamps left in the table, so a driver with nothing to
 * publish ages until it times out. pressure_ok is a separate gate for samples on their way into an
 * accumulator, built on a running mean per driver.
 */
#include "sensors/baro/baro_backend.h"

#include <float.h>
#include <math.h>

#include "board/hal/system.h"

namespace {

constexpr float MIN_TEMPERATURE_C = -200.0f;
constexpr float MAX_TEMPERATURE_C = 200.0f;

}  // namespace

void NV_Baro_Backend::backend_update(uint8_t instance)
{
    update();
    update_healthy_flag(instance);
}

void NV_Baro_Backend::update_healthy_flag(uint8_t instance)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    NV_Baro::sensor &s = _frontend.sensors[instance];
    const uint32_t now = NV_HAL::millis();
    s.healthy = now - s.last_update_ms < HEALTH_TIMEOUT_MS && now - s.last_change_ms < FROZEN_TIMEOUT_MS &&
                fabsf(s.pressure) >= FLT_EPSILON;
    if (s.temperature < MIN_TEMPERATURE_C || s.temperature > MAX_TEMPERATURE_C) {
        s.healthy = false;
    }
}

void NV_Baro_Backend::_copy_to_frontend(uint8_t instance, float pressure, float temperature)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    NV_Baro::sensor &s = _frontend.sensors[instance];
    const uint32_t now = NV_HAL::millis();
    // Compared before the fields are overwritten: a repeated reading must refresh last_update_ms
    // but not last_change_ms.
    if (pressure != s.pressure || temperature != s.temperature) {
        s.last_change_ms = now;
    }
    s.pressure = pressure;
    s.temperature = temperature;
    s.last_update_ms = now;
}

// The range is the distance from the mean relative to their sum: BARO_FLTR_RNG percent
// of the mean is a range of about half that percentage, hence the factor 200.
bool NV_Baro_Backend::pressure_ok(float pressure)
{
    if (!isfinite(pressure)) {
        return false;
    }
    const int8_t range_pct = _frontend.get_filter_range();
    if (range_pct <= 0) {
        return true;
    }
    if (_mean_pressure == 0.0f) {
        _mean_pressure = pressure;
        return true;
    }
    const float range = fabsf(_mean_pressure - pressure) / (_mean_pressure + pressure);
    if (range * 200.0f > float(range_pct)) {
        _error_count++;
        // The step is 1% of the sum whatever the distance: with a mean of 100000, a sample of
        // 110000 has a range of 0.0476 and moves the mean by 2100.
        _mean_pressure += (pressure - _mean_pressure) * 0.01f / range;
        return false;
    }
    _mean_pressure = 0.9f * _mean_pressure + 0.1f * pressure;
    return true;
}
