#include "sensors/rangefinder/rangefinder_hc_sr04.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"

namespace {

// 1/58 cm per us of echo.
constexpr float CM_PER_ECHO_US = 0.01724138f;
constexpr float GLITCH_M = 0.5f;
// Glitches replaced by the last accepted distance before one is believed.
constexpr uint8_t GLITCHES_REPLACED = 5;
constexpr uint32_t ECHO_TIMEOUT_MS = 1000;
// The sensor's echo of one ping dies down within this time.
constexpr uint32_t TRIGGER_PERIOD_MS = 67;
constexpr uint16_t TRIGGER_PULSE_US = 10;

}  // namespace

NV_RangeFinder_HC_SR04::NV_RangeFinder_HC_SR04(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend(state_, params_)
{
    set_status(RangeFinder::Status::NO_DATA);
}

// Until a first echo is accepted there is nothing to compare with.
float NV_RangeFinder_HC_SR04::filter_glitch(float distance_m)
{
    if (have_accepted && fabsf(distance_m - last_accepted_m) > GLITCH_M) {
        if (glitch_count < GLITCHES_REPLACED) {
            glitch_count++;
            return last_accepted_m;
        }
    } else {
        glitch_count = 0;
    }
    have_accepted = true;
    last_accepted_m = distance_m;
    return distance_m;
}

void NV_RangeFinder_HC_SR04::trigger()
{
    const uint8_t pin = uint8_t(trigger_pin);
    hal.gpio->pinMode(pin, 1);
    hal.gpio->write(pin, 1);
    hal.scheduler->delay_microseconds(TRIGGER_PULSE_US);
    hal.gpio->write(pin, 0);
}

void NV_RangeFinder_HC_SR04::update()
{
    trigger_pin = params.stop_pin;
    if (hal.gpio == nullptr || trigger_pin <= 0 || !echo.set_pin(params.pin, "HC_SR04")) {
        state.distance_m = 0.0f;
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    const uint16_t echo_us = echo.get_pwm_us();
    if (echo_us != 0) {
        last_echo_ms = now_ms;
        state.distance_m = filter_glitch(echo_us * CM_PER_ECHO_US * 0.01f);
        state.last_reading_ms = now_ms;
    } else if (now_ms - last_echo_ms > ECHO_TIMEOUT_MS) {
        state.distance_m = 0.0f;
    }
    update_status();
    if (now_ms - last_trigger_ms > TRIGGER_PERIOD_MS) {
        last_trigger_ms = now_ms;
        trigger();
    }
}
