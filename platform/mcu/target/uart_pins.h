// The pads of the USARTs' pins as the board wires them, registered by the board's
// start-up code from its definition.
#pragma once

#include <stdint.h>

#include "platform/mcu/gpio.h"
#include "platform/mcu/uart.h"

namespace mcu::uart {

// Names the pad and alternate function of a unit's pin; a pin never named has none.
void set_pin_line(uint8_t unit, Pin pin, Line line, uint8_t alternate_function);
Line uart_pin_line(uint8_t unit, Pin pin);
uint8_t uart_pin_function(uint8_t unit, Pin pin);

}  // namespace mcu::uart
