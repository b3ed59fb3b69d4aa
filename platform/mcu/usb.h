// The processor's full-speed USB device controller, and the kernel's USB serial
// driver that moves a CDC port's data over it.
//
// The device side supplies its descriptors, a hook for setup requests and an event
// callback; they run in interrupt context. A setup request the hook takes is answered
// with `control_reply` (data to the host), `control_receive` (data from the host) or
// nothing (a status stage only).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu::usb {

enum class State : uint8_t { stop, ready, selected, active, suspended };
enum class Event : uint8_t { reset, address, configured, unconfigured, suspend, wakeup };

struct Setup {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

// Request type fields.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
// Standard requests.
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kSetInterface = 11;

struct Descriptor {
  const uint8_t* data;
  size_t size;
};

struct DeviceConfig {
  // The descriptor of `type` and `index`; null data when there is none.
  Descriptor (*get_descriptor)(uint8_t type, uint8_t index, uint16_t language);
  // True when the hook handled the request.
  bool (*requests_hook)(const Setup& setup);
  void (*event)(Event event);
  // Start of each 1 ms frame.
  void (*sof)();
};

enum class EndpointType : uint8_t { bulk, interrupt };

// Starts the controller with the device's callbacks; stop detaches it from the bus.
void start(const DeviceConfig& config);
void stop();
State state();
// The soft-disconnect bit: while set the device is off the bus.
void soft_disconnect(bool disconnect);
void init_endpoint(uint8_t endpoint, EndpointType type, uint16_t packet_size);

// Data stages of the setup request being handled (from the requests hook).
void control_reply(const uint8_t* data, size_t n);
void control_receive(uint8_t* buffer, size_t n);

}  // namespace mcu::usb

namespace mcu::usb_serial {

// Size of each of the driver's queues.
constexpr size_t kQueueSize = 256;

// Starts the CDC data path on bulk endpoint `bulk` (IN and OUT) and interrupt
// endpoint `interrupt`.
void start(uint8_t bulk, uint8_t interrupt);
void stop();

// The driver's own handling of the requests, events and frames the device passes on.
bool requests_hook(const usb::Setup& setup);
void on_configured();
void on_suspend();
void on_wakeup();
void on_sof();

// Never wait: the bytes taken from the input queue, the bytes put in the output queue.
size_t read(uint8_t* data, size_t n);
size_t write(const uint8_t* data, size_t n);
size_t output_space();
// Sends a partly filled packet now instead of at the next frame.
void flush();

}  // namespace mcu::usb_serial
