#pragma once

#include <stdint.h>

#include "io/notify/i2c_rgb_led.h"

// An LP5562 LED driver at 0x30: reset, checked by its current registers' reset value,
// enabled on its internal clock with every output under direct PWM control.
class LP5562 : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x30;

    explicit LP5562(uint8_t bus);

private:
    bool start_chip() override;
    bool write_colour(uint8_t red, uint8_t green, uint8_t blue) override;
    // Writes one PWM register unless it holds the level already.
    bool write_pwm(uint8_t index, uint8_t level);

    // What the PWM registers (blue, green, red) were last written.
    uint8_t written[3] = {};
    bool written_valid[3] = {};
};
