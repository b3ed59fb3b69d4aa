/*
 * Decides whether a pin number is usable and, if not, words the reason.
 */
#include "board/hal/gpio.h"

#include <stdio.h>

namespace NV_HAL {

bool GPIO::check_pin_usable(int16_t pin, const char *name, char *buffer, size_t buflen) const
{
    // The range test comes before the narrowing cast, as 256 would otherwise become pin 0.
    if (pin >= 0 && pin <= UINT8_MAX && valid_pin(uint8_t(pin))) {
        return true;
    }
    uint8_t servo_ch;
    if (pin >= 0 && pin <= UINT8_MAX && pin_to_servo_channel(uint8_t(pin), servo_ch)) {
        snprintf(buffer, buflen, "%s=%d, set SERVO%u_FUNCTION=-1", name, int(pin), unsigned(servo_ch + 1));
    } else {
        snprintf(buffer, buflen, "%s=%d invalid", name, int(pin));
    }
    return false;
}

}  // namespace NV_HAL
