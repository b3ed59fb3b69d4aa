/*
 * Shows one colour on all LED strings found on the servo outputs. For each colour RGBLed lets
 * through, hw_set_rgb() has the subclass look up and set up its channels, then uses the returned
 * channel mask to set the colour and send it.
 */
#include "io/notify/serial_led_strings.h"

#include "io/notify/notify.h"
#include "io/notify/serial_led.h"
#include "io/srv_channel/srv_channels.h"

namespace {
using F = SRV_Channel::Aux_servo_function_t;

// In the order off, high, medium, low.
constexpr RGBLed::Levels LEVELS{0, 255, 127, 51};
// The NTF_LED_TYPES bit of NeoPixel strings sent green, red, blue.
constexpr int32_t NEOPIXEL_GRB_TYPE = 1L << 8;

constexpr uint16_t PROFILED_LAST = F::k_ProfiLED_1 + 2;

// Calls `action(channel 1-16)` for each channel of `mask`.
template <typename Action>
void for_each_channel(uint32_t mask, Action action)
{
    for (uint8_t chan = 0; chan < SRV_Channels::NUM_SERVO_CHANNELS; chan++) {
        // Bit 0 stands for channel 1, so a mask of 0x5 calls the action for channels 1 and 3.
        if ((mask & (1UL << chan)) != 0) {
            action(uint8_t(chan + 1));
        }
    }
}

// Sets up each channel carrying one of the functions `first`..`last`; their mask.
template <typename SetUp>
uint32_t set_up_channels(uint16_t first, uint16_t last, SetUp set_up)
{
    uint32_t mask = 0;
    // Takes every function number in the range, so first to last must be consecutive numbers of
    // the same kind of string. A function that no channel carries adds nothing to the mask.
    for (uint16_t function = first; function <= last; function++) {
        const uint32_t channels = SRV_Channels::get_output_channel_mask(F(function));
        for_each_channel(channels, set_up);
        mask |= channels;
    }
    return mask;
}
}  // namespace

SerialLED::SerialLED() : RGBLed(LEVELS) {}

uint8_t SerialLED::num_leds() const
{
    return uint8_t(pNotify->get_led_len());
}

bool SerialLED::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    const uint32_t ports = init_ports();
    for_each_channel(ports, [=](uint8_t chan) { NV_SerialLED::set_RGB(chan, -1, red, green, blue); });
    // A second pass, so every string has been given its colour before the first one is sent.
    for_each_channel(ports, [](uint8_t chan) { NV_SerialLED::send(chan); });
    // Driver results are not passed on, so RGBLed counts the colour as shown and does not repeat
    // it until the colour changes.
    return true;
}

uint32_t NeoPixel::init_ports()
{
    const uint8_t n = num_leds();
    const bool grb = (pNotify->get_led_types() & NEOPIXEL_GRB_TYPE) != 0;
    return set_up_channels(F::k_LED_neopixel1, F::k_LED_neopixel4, [n, grb](uint8_t chan) {
        if (grb) {
            NV_SerialLED::set_num_neopixel(chan, n);
        } else {
            NV_SerialLED::set_num_neopixel_rgb(chan, n);
        }
    });
}

uint32_t ProfiLED::init_ports()
{
    const uint8_t n = num_leds();
    return set_up_channels(F::k_ProfiLED_1, PROFILED_LAST, [n](uint8_t chan) { NV_SerialLED::set_num_profiled(chan, n); });
}
