#pragma once

#include <stdint.h>

// How the LED strings on the servo outputs reach the output driver. Channels are
// numbered 1-16 as in the servo parameters.
class NV_SerialLED {
public:
    static constexpr uint8_t MAX_NEOPIXELS = 128;
    static constexpr uint8_t MAX_PROFILEDS = 126;

    // A NeoPixel string of `num_leds` on channel `chan`, sent green, red, blue or red,
    // green, blue.
    static bool set_num_neopixel(uint8_t chan, uint8_t num_leds);
    static bool set_num_neopixel_rgb(uint8_t chan, uint8_t num_leds);
    // A ProfiLED string, clocked by the channels carrying the ProfiLED clock function
    // (there must be one).
    static bool set_num_profiled(uint8_t chan, uint8_t num_leds);
    // `led` -1 sets every LED of the string.
    static bool set_RGB(uint8_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue);
    static bool send(uint8_t chan);
};
