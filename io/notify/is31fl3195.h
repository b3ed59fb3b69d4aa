#pragma once

#include <stdint.h>

#include "io/notify/i2c_rgb_led.h"

// An IS31FL3195 LED driver at 0x54: identified by its product register, which reads
// its own bus address, reset, checked and put into normal operation. New levels take
// effect at the colour-update register.
class IS31FL3195 : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x54;

    explicit IS31FL3195(uint8_t bus);

private:
    bool start_chip() override;
    bool write_colour(uint8_t red, uint8_t green, uint8_t blue) override;
};
