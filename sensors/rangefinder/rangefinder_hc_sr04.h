#pragma once

#include <stdint.h>

#include "board/hal/gpio.h"
#include "sensors/rangefinder/rangefinder_backend.h"

// The HC-SR04 sonar (type 30): a 10 us pulse on its trigger pin (STOP_PIN) starts a
// ping, and its echo pin (PIN) answers with a pulse of 58 us per cm. A reading far from
// the last one is taken as a glitch until five of them came in a row.
class NV_RangeFinder_HC_SR04 : public NV_RangeFinder_Backend {
public:
    NV_RangeFinder_HC_SR04(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);

    // Whether the instance names both pins.
    static bool detect(const NV_RangeFinder_Params &params) { return params.pin != -1 && params.stop_pin != -1; }

    void update() override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    // The distance to report for an echo of `distance_m`.
    float filter_glitch(float distance_m);
    void trigger();

    NV_HAL::PWMSource echo;
    int8_t trigger_pin = -1;
    bool have_accepted = false;
    float last_accepted_m = 0.0f;
    uint8_t glitch_count = 0;
    uint32_t last_echo_ms = 0;
    uint32_t last_trigger_ms = 0;
};
