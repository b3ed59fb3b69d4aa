// The USB device of the console port: a communications-class serial port (abstract
// control model) on the processor's full-speed controller. Its identity (descriptors
// and strings, with the board name and the processor's unique id), the class requests
// a host sends to a virtual serial port, and the start of the USB stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/hwdef.h"
#include "platform/mcu/usb.h"

// The board's USB identity.
constexpr uint16_t USB_VENDOR_ID = 0x1209;
constexpr uint16_t USB_PRODUCT_ID = 0x5256;
#define USB_STRING_MANUFACTURER "Quentar"
#define USB_STRING_PRODUCT "Lumora"
#define USB_STRING_SERIAL "%SERIAL%"
// What "%BOARD%" stands for in a string.
#define USB_BOARD_NAME "Quentar-Lumora"

// Texts are expanded in a work area of this many characters (with the terminator).
constexpr size_t USB_STRING_WORK_AREA = 100;

// Serial port 0 is the USB device on a board that has one; without it the controller
// is never started (it would wait for ever on a bus that is not there).
constexpr bool BOARD_HAS_USB = hwdef::SERIAL_PORT_COUNT > 0 && hwdef::SERIAL_PORTS[0].usb;

// Starts the USB serial driver and the device once, with a soft disconnect first so
// that the host sees a fresh attachment after a reset.
void usb_initialise();

// The raw console path: starts USB when needed and puts the text straight into the USB
// serial driver's output queue, with no ring of the console port. While the device is
// configured it waits a little for space; otherwise what does not fit is dropped.
void usb_raw_console_write(const uint8_t *data, size_t length);

// Builds string descriptors 1 to 3 (from the board's late start-up).
void setup_usb_strings();

// Expands `text` into `out` (USB_STRING_WORK_AREA characters): "%BOARD%" becomes the
// board name and "%SERIAL%" the unique id as 24 capital hexadecimal digits; a text
// whose expansion would not fit is copied unchanged, cut to the work area.
void string_substitute(const char *text, char *out);
bool string_contains(const char *text, const char *part);

// The baud rate the host last set for `interface` (0 for any but interface 0).
uint32_t get_usb_baud(uint16_t interface);

// The device's callbacks, as the controller calls them.
mcu::usb::Descriptor usb_get_descriptor(uint8_t type, uint8_t index, uint16_t language);
bool usb_requests_hook(const mcu::usb::Setup &setup);
void usb_event(mcu::usb::Event event);
void usb_sof_handler();
