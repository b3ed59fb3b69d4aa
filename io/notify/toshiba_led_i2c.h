#pragma once

#include <stdint.h>

#include "io/notify/i2c_rgb_led.h"

// A Toshiba-style RGB controller at 0x55 on I2C bus 0 or 1: an enable register and
// three 4-bit PWM registers (blue, green, red) written in one burst.
class ToshibaLED_I2C : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x55;

    explicit ToshibaLED_I2C(uint8_t bus);

private:
    bool start_chip() override;
    bool write_colour(uint8_t red, uint8_t green, uint8_t blue) override;
};
