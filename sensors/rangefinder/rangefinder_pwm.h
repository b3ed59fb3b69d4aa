#pragma once

#include <stdint.h>

#include "board/hal/gpio.h"
#include "sensors/rangefinder/rangefinder_backend.h"

// A sensor giving its distance as a pulse width on a GPIO pin (types 5 and 22, input
// PIN): 1 us per mm, times SCALING, plus OFFSET cm. With a STOP_PIN that powers the
// sensor, it is switched off while the vehicle is higher above the terrain than PWRRNG
// (m).
class NV_RangeFinder_PWM : public NV_RangeFinder_Backend {
public:
    NV_RangeFinder_PWM(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                       const float &estimated_terrain_height_m);

    void update() override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_UNKNOWN; }

private:
    bool get_reading(float &reading_m);
    // Powers the sensor down above PWRRNG and up again below; true while it is down.
    bool powered_down_above_range();

    NV_HAL::PWMSource pwm_source;
    int8_t last_stop_pin = -1;
    const float &estimated_terrain_height;
    bool powered_down = true;
};
