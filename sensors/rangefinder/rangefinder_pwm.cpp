/*
 * Turns the averaged pulse width on a GPIO pin into a distance and switches the sensor's power by
 * the terrain height. update() follows changes of the pin settings first, then decides on the
 * power, and reads the pulse only while the sensor is on.
 */
#include "sensors/rangefinder/rangefinder_pwm.h"

#include "board/hal/hal.h"
#include "board/hal/system.h"

namespace {

constexpr uint32_t READ_TIMEOUT_MS = 200;

}  // namespace

NV_RangeFinder_PWM::NV_RangeFinder_PWM(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_,
                                       const float &estimated_terrain_height_m)
    : NV_RangeFinder_Backend(state_, params_), estimated_terrain_height(estimated_terrain_height_m)
{
    params.scaling.set_default(1.0f);
}

bool NV_RangeFinder_PWM::get_reading(float &reading_m)
{
    const uint16_t width_us = pwm_source.get_pwm_avg_us();
    if (width_us == 0) {
        return false;
    }
    // A pulse of 1500 us with a scaling of 1 and an offset of 20 gives 1.5 + 0.2 = 1.7 m.
    reading_m = width_us * 0.001f * params.scaling + params.offset * 0.01f;
    return true;
}

bool NV_RangeFinder_PWM::powered_down_above_range()
{
    const int8_t stop_pin = params.stop_pin;
    if (stop_pin == -1) {
        return false;
    }
    // A range of 0 turns the power saving off.
    const bool above = params.powersave_range > 0 && estimated_terrain_height > float(params.powersave_range.get());
    if (above) {
        if (!powered_down) {
            hal.gpio->write(uint8_t(stop_pin), 0);
            state.distance_m = 0.0f;
            state.voltage_mv = 0;
            set_status(RangeFinder::Status::NO_DATA);
            powered_down = true;
        }
        return true;
    }
    // powered_down starts as true, so the first call below the range drives the pin high.
    if (powered_down) {
        hal.gpio->write(uint8_t(stop_pin), 1);
        powered_down = false;
    }
    return false;
}

void NV_RangeFinder_PWM::update()
{
    if (hal.gpio == nullptr) {
        return;
    }
    // The pin has to be made an output before powered_down_above_range() writes to it.
    if (params.stop_pin != last_stop_pin) {
        last_stop_pin = params.stop_pin;
        if (last_stop_pin != -1) {
            hal.gpio->pinMode(uint8_t(last_stop_pin), 1);
        }
    }
    if (!pwm_source.set_pin(params.pin, "RangeFinder_PWM") || powered_down_above_range()) {
        return;
    }
    // Without a pulse the distance is left untouched, and the status holds until 200 ms have
    // passed.
    if (get_reading(state.distance_m)) {
        state.last_reading_ms = NV_HAL::millis();
        update_status();
    } else if (NV_HAL::millis() - state.last_reading_ms > READ_TIMEOUT_MS) {
        set_status(RangeFinder::Status::NO_DATA);
    }
}
