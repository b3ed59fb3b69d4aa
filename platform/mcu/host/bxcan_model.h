// The host model of CAN1: the controller's registers, three transmit mailboxes, two
// three-deep receive FIFOs, the filter banks and the error counters, with its pins on a
// virtual CAN bus. Its bit rate comes from the programmed bit timing, so a controller
// programmed for another rate than the bus's cannot take part in it.
//
// Error counting follows the CAN rules: a failed transmission adds 8 to the transmit
// counter (not for a missing acknowledge while error passive), a receive error adds 1 to
// the receive counter, each success takes one off; above 255 the controller is bus-off
// and returns after 128 times 11 recessive bits (automatically, or once software leaves
// initialisation mode).
#pragma once

#include <stdint.h>

namespace sim::can {
class Bus;
}

namespace mcu::host {

// Powers the controller on: clock off, every register in its reset state, no bus.
void bxcan_power_on();
// Connects the controller's pins to `bus`; null disconnects them.
void bxcan_attach(sim::can::Bus *bus);
// While set, mode requests (initialisation, leaving it) are never acknowledged.
void bxcan_stall_mode_requests(bool stall);

uint16_t bxcan_transmit_errors();
uint16_t bxcan_receive_errors();
bool bxcan_bus_off();

}  // namespace mcu::host
