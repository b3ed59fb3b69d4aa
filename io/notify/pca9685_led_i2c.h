#pragma once

#include <stdint.h>

#include "io/notify/i2c_rgb_led.h"

// A PCA9685 PWM controller at 0x40 on I2C bus 1 driving an RGB LED on its first three
// outputs (blue, green, red). The LED hangs between the supply and the outputs, so a
// low output lights it: the levels are inverted.
class PCA9685LED_I2C : public I2CRGBLed {
public:
    static constexpr uint8_t BUS = 1;
    static constexpr uint8_t ADDRESS = 0x40;

    PCA9685LED_I2C();

private:
    bool start_chip() override;
    bool write_colour(uint8_t red, uint8_t green, uint8_t blue) override;
};
