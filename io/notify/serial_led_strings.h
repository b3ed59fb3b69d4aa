#pragma once

#include <stdint.h>

#include "io/notify/rgb_led.h"

// An LED string on the servo outputs that carry its functions: every LED of every such
// string shows the colour. The strings are set up at each colour, so outputs given the
// functions later join in.
class SerialLED : public RGBLed {
public:
    bool init() override { return true; }

protected:
    SerialLED();
    // Gives the channels carrying the string's functions NTF_LED_LEN LEDs; their mask.
    virtual uint32_t init_ports() = 0;
    uint8_t num_leds() const;

private:
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
};

// NeoPixel strings on the channels of functions 120-123, sent green, red, blue when
// NTF_LED_TYPES asks for that order, red, green, blue otherwise.
class NeoPixel : public SerialLED {
private:
    uint32_t init_ports() override;
};

// ProfiLED strings on the channels of functions 129-131, clocked by function 132.
class ProfiLED : public SerialLED {
private:
    uint32_t init_ports() override;
};
