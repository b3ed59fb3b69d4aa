// The booted board's I2C bus 1 with its pins (alternate pin configuration 1), and the
// compass front end started on it.
#pragma once

#include <stdint.h>

#include <new>

#include "board/chibios/gpio.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "core/param/param.h"
#include "sensors/compass/compass.h"

namespace compass_test {

inline void give_i2c_bus_1_its_pins()
{
    static const ChibiOS::GPIO::Links links{nullptr, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(links);
    hal.gpio->init();
}

// In the vehicle's setup: bus 1 gets its pins, and the front end is built in `storage`
// (the object the parameter table names) with the stored parameters loaded.
inline Compass *construct_compass(void *storage)
{
    give_i2c_bus_1_its_pins();
    Compass *compass = new (storage) Compass();
    NV_Param::setup();
    NV_Param::load_all();
    return compass;
}

}  // namespace compass_test
