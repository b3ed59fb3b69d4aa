/*
 * Shows a colour on ESC LEDs by sending one on or off command per colour, and refuses while armed
 * or with other ESC types.
 */
#include "io/notify/dshot_led.h"

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "io/srv_channel/srv_channels.h"

namespace {
using Out = NV_HAL::RCOutput;
// Only zero or nonzero matters to hw_set_rgb, so the lit levels are all 1 and brightness has no
// effect.
constexpr RGBLed::Levels LEVELS{0, 1, 1, 1};

void send(uint8_t command)
{
    hal.rcout->send_dshot_command(command, Out::ALL_CHANNELS, 0, DShotLED::COMMAND_REPEATS, false);
}
}  // namespace

DShotLED::DShotLED() : RGBLed(LEVELS) {}

bool DShotLED::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    const Out::DshotEscType type = SRV_Channels::get_dshot_esc_type();
    if (hal.util->get_soft_armed() || (type != Out::DSHOT_ESC_BLHELI && type != Out::DSHOT_ESC_BLHELI_EDT)) {
        return false;
    }
    send(red != 0 ? Out::DSHOT_LED1_ON : Out::DSHOT_LED1_OFF);
    send(green != 0 ? Out::DSHOT_LED2_ON : Out::DSHOT_LED2_OFF);
    send(blue != 0 ? Out::DSHOT_LED0_ON : Out::DSHOT_LED0_OFF);
    return true;
}
