#pragma once

#include <stdint.h>

#include "io/notify/rgb_led.h"

// The colour broadcast to the LEDs of the CAN nodes as a lights command (light 0) by the
// first DroneCAN driver.
class DroneCAN_RGB_LED : public RGBLed {
public:
    DroneCAN_RGB_LED();
    bool init() override { return true; }

private:
    // False while there is no DroneCAN driver, so the colour is sent again.
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
};
