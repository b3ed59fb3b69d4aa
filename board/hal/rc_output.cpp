/*
 * Gives output modes their banner names and bit rates, and holds the DShot bit timing shared by
 * the output drivers. Both lookups depend on nothing but the mode passed in.
 */
#include "board/hal/rc_output.h"

namespace NV_HAL {

// Static, so one timing holds for all DShot outputs at once: by default a 1 stays high for 6 of 8
// ticks, a 0 for 3.
uint8_t RCOutput::DSHOT_BIT_WIDTH_TICKS = DSHOT_BIT_WIDTH_TICKS_DEFAULT;
uint8_t RCOutput::DSHOT_BIT_1_TICKS = DSHOT_BIT_1_TICKS_DEFAULT;
uint8_t RCOutput::DSHOT_BIT_0_TICKS = DSHOT_BIT_0_TICKS_DEFAULT;

const char *RCOutput::get_output_mode_string(output_mode mode)
{
    switch (mode) {
    case MODE_PWM_NONE:
        return "None";
    case MODE_PWM_NORMAL:
        return "PWM";
    case MODE_PWM_ONESHOT:
        return "OneS";
    case MODE_PWM_ONESHOT125:
        return "OS125";
    case MODE_PWM_BRUSHED:
        return "Brush";
    case MODE_PWM_DSHOT150:
        return "DS150";
    case MODE_PWM_DSHOT300:
        return "DS300";
    case MODE_PWM_DSHOT600:
        return "DS600";
    case MODE_PWM_DSHOT1200:
        return "DS1200";
    case MODE_NEOPIXEL:
    case MODE_NEOPIXELRGB:
        return "NeoP";
    case MODE_PROFILED:
        return "ProfiLED";
    }
    // Reached by a number outside the enum, since the switch has no default.
    return "Unknown";
}

uint32_t RCOutput::protocol_bitrate(output_mode mode)
{
    switch (mode) {
    case MODE_PWM_DSHOT150:
        return 150000;
    case MODE_PWM_DSHOT300:
        return 300000;
    case MODE_PWM_DSHOT600:
        return 600000;
    case MODE_PWM_DSHOT1200:
        return 1200000;
    case MODE_NEOPIXEL:
    case MODE_NEOPIXELRGB:
        return 800000;
    case MODE_PROFILED:
        return 1500000;
    default:
        // Not 0, so dividing by the rate stays defined.
        return 1;
    }
}

}  // namespace NV_HAL
