// The data endpoints of the USB device controller, for the class drivers on the
// processor. Each endpoint moves one packet at a time; the handlers run in the
// controller's interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/usb.h"

namespace mcu::usb {

constexpr uint8_t kEndpoints = 4;

// `received` bytes of the OUT packet are in the buffer given to `receive`.
using OutDone = void (*)(size_t received);
// The IN packet given to `transmit` has gone to the host.
using InDone = void (*)();

void set_endpoint_handlers(uint8_t endpoint, OutDone out_done, InDone in_done);
// Room for the host's next packet of at most `n` bytes (the endpoint's packet size).
void receive(uint8_t endpoint, uint8_t* buffer, size_t n);
// One packet of `n` bytes (zero for a zero-length packet), at most the packet size.
void transmit(uint8_t endpoint, const uint8_t* data, size_t n);
bool transmitting(uint8_t endpoint);

}  // namespace mcu::usb
