#pragma once

#include <stdint.h>

#include "io/notify/rgb_led.h"

// The LEDs of DShot ESCs that take LED commands (BLHeli and BLHeli with extended
// telemetry): each colour on or off, by commands to every ESC while disarmed.
class DShotLED : public RGBLed {
public:
    static constexpr uint16_t COMMAND_REPEATS = 10;

    DShotLED();
    bool init() override { return true; }

private:
    // False while armed or without such ESCs, so the colour is sent again later.
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
};
