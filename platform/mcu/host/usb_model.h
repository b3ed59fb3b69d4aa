// The host model of the USB device controller, the kernel's USB serial driver and the
// PC at the other end of the cable. The PC enumerates the device when it appears on
// the bus (it reads the descriptors and strings, sets the address and configuration 1
// and the line coding), then moves the serial data every 1 ms frame between the
// driver's queues and the endpoint of the program that has the port open: 19 packets
// of 64 bytes per frame each way, the device's data being read only while a program
// is there to take it, as a PC's serial driver does.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "platform/mcu/usb.h"
#include "sim/endpoints/endpoint.h"

namespace mcu::host {

// The program on the PC that has the serial port open.
void usb_attach(sim::Endpoint* endpoint);

// What the PC has seen of the device.
struct UsbHostView {
  uint32_t attachments = 0;   // times the device appeared on the bus
  uint32_t soft_disconnects = 0;
  bool enumerated = false;    // configuration 1 set and the line coding sent
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> configuration_descriptor;
  std::vector<uint8_t> strings[4];
};
const UsbHostView& usb_host();

// Whether the PC enumerates a new device by itself (the default); a test that acts as
// the host turns it off and sends its own requests.
void usb_set_auto_enumerate(bool on);

// A control transfer from the PC, made at the next frame; `done` gets whether the
// device accepted it and the data it returned.
using UsbControlDone = std::function<void(bool accepted, const std::vector<uint8_t>& data)>;
void usb_control(const usb::Setup& setup, const std::vector<uint8_t>& out_data, UsbControlDone done);

// Everything off and forgotten, as after a power cycle.
void usb_reset();

}  // namespace mcu::host
