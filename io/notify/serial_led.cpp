/*
 * Checks LED string requests and passes them to the output driver, turning channel numbers that
 * start at 1 into the driver's, which start at 0. It keeps no state, and a false result means
 * either that a check here refused the request or that the driver did.
 */
#include "io/notify/serial_led.h"

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "io/srv_channel/srv_channels.h"

namespace {
using Out = NV_HAL::RCOutput;

bool valid_channel(uint8_t chan)
{
    return chan >= 1 && chan <= SRV_Channels::NUM_SERVO_CHANNELS;
}

bool set_num_leds(uint8_t chan, uint8_t num_leds, uint8_t max_leds, Out::output_mode mode, uint32_t clock_mask)
{
    // The channel check has to come before the subtraction, since channel 0 would turn into output
    // 65535. A string that is too long is refused, not shortened.
    if (!valid_channel(chan) || num_leds > max_leds) {
        return false;
    }
    return hal.rcout->set_serial_led_num_LEDs(uint16_t(chan - 1), num_leds, mode, clock_mask);
}
}  // namespace

bool NV_SerialLED::set_num_neopixel(uint8_t chan, uint8_t num_leds)
{
    return set_num_leds(chan, num_leds, MAX_NEOPIXELS, Out::MODE_NEOPIXEL, 0);
}

bool NV_SerialLED::set_num_neopixel_rgb(uint8_t chan, uint8_t num_leds)
{
    return set_num_leds(chan, num_leds, MAX_NEOPIXELS, Out::MODE_NEOPIXELRGB, 0);
}

bool NV_SerialLED::set_num_profiled(uint8_t chan, uint8_t num_leds)
{
    const uint32_t clock_mask = SRV_Channels::get_output_channel_mask(SRV_Channel::k_ProfiLED_Clock);
    // Without an output carrying the clock function the string is refused before the driver is
    // called.
    if (clock_mask == 0) {
        return false;
    }
    return set_num_leds(chan, num_leds, MAX_PROFILEDS, Out::MODE_PROFILED, clock_mask);
}

bool NV_SerialLED::set_RGB(uint8_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
{
    return valid_channel(chan) && hal.rcout->set_serial_led_rgb_data(uint16_t(chan - 1), led, red, green, blue);
}

bool NV_SerialLED::send(uint8_t chan)
{
    return valid_channel(chan) && hal.rcout->serial_led_send(uint16_t(chan - 1));
}
