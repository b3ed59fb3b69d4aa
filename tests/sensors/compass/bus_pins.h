// The booted board's I2C bus 1 with its pins (alternate pin configuration 1).
#pragma once

#include <stdint.h>

#include "board/chibios/gpio.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"

namespace compass_test {

inline void give_i2c_bus_1_its_pins()
{
    static const ChibiOS::GPIO::Links links{nullptr, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(links);
    hal.gpio->init();
}

}  // namespace compass_test
