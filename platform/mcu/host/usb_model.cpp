/*
 * Simulates a USB device controller, its serial driver and the PC on one simulation clock, with
 * all state in the single Model m. Starting the controller or ending a soft disconnect posts an
 * attach event; attaching queues the PC's requests and starts a frame event that reposts itself.
 * Each frame runs at most one queued control request, then the device's frame callback, then the
 * serial transfers. Serial bytes move only while the state is active and usb_serial::on_configured
 * has been called, which the model leaves to the device code.
 */
#include "platform/mcu/host/usb_model.h"

#include <string.h>

#include <deque>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace mcu {

namespace {

constexpr uint64_t kFrameUs = 1000;
constexpr uint64_t kAttachDelayUs = 1000;
constexpr size_t kPacket = 64;
constexpr size_t kPacketsPerFrame = 19;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;

struct Control {
  usb::Setup setup;
  std::vector<uint8_t> out_data;
  host::UsbControlDone done;
};

struct Model {
  // Controller.
  bool started = false;
  usb::DeviceConfig config{};
  bool disconnected = false;   // the soft-disconnect bit
  bool on_bus = false;
  usb::State state = usb::State::stop;
  sim::EventId frame_event = sim::kNoEvent;
  sim::EventId attach_event = sim::kNoEvent;
  // The request being handled.
  std::vector<uint8_t> reply;
  // Points at the PC's data while run_control is offering a request to the device and is null
  // otherwise, so control_receive does nothing outside a request.
  const std::vector<uint8_t>* received = nullptr;
  // Serial driver.
  bool serial_started = false;
  bool serial_configured = false;
  std::deque<uint8_t> input;
  std::deque<uint8_t> output;
  // The PC.
  sim::Endpoint* endpoint = nullptr;
  bool auto_enumerate = true;
  std::deque<Control> controls;
  host::UsbHostView view;
};

Model m;

sim::Clock& clock() { return kernel::host::clock(); }

// Clearing the id makes a second cancel harmless and lets schedule_attach see that nothing is
// pending.
void cancel(sim::EventId& id) {
  if (id != sim::kNoEvent) clock().events().cancel(id);
  id = sim::kNoEvent;
}

void event(usb::Event e) {
  if (m.config.event != nullptr) m.config.event(e);
}

// The controller's own answer to standard requests the device did not take.
bool standard_request(const usb::Setup& s) {
  if ((s.request_type & usb::kTypeMask) != usb::kTypeStandard) return false;
  switch (s.request) {
    case usb::kGetDescriptor: {
      if (m.config.get_descriptor == nullptr) return false;
      const usb::Descriptor d = m.config.get_descriptor(uint8_t(s.value >> 8), uint8_t(s.value & 0xFF), s.index);
      if (d.data == nullptr) return false;
      usb::control_reply(d.data, d.size);
      return true;
    }
    case kSetAddress:
      // The state changes before the event is raised, so a callback that asks usb::state() sees
      // the new one. The address itself is not kept.
      m.state = usb::State::selected;
      event(usb::Event::address);
      return true;
    case usb::kSetConfiguration:
      if (s.value == 1) {
        m.state = usb::State::active;
        event(usb::Event::configured);
      } else {
        m.state = usb::State::selected;
        event(usb::Event::unconfigured);
      }
      return true;
    default:
      return false;
  }
}

// The device's hook goes first, and the standard answers apply only when it declines. The reply
// passed to `done` is the shared buffer, cleared by the next request, so a callback that wants to
// keep it must copy it, as store does.
void run_control(Control& c) {
  m.reply.clear();
  m.received = &c.out_data;
  bool accepted = m.config.requests_hook != nullptr && m.config.requests_hook(c.setup);
  if (!accepted) accepted = standard_request(c.setup);
  m.received = nullptr;
  // The PC never gets more than it asked for: a 9-byte request for a longer configuration
  // descriptor returns its first 9 bytes.
  if (m.reply.size() > c.setup.length) m.reply.resize(c.setup.length);
  if (c.done) c.done(accepted, m.reply);
}

void bulk_transfers() {
  if (m.state != usb::State::active || !m.serial_configured) return;
  // With no program attached the output stays queued; once the queue is full, usb_serial::write
  // accepts nothing more.
  if (m.endpoint == nullptr) return;
  // Device to PC: the PC takes every packet; what it does with them is the endpoint's
  // business (one with nobody on the other side drops them, as a wire does).
  if (!m.output.empty()) {
    std::vector<uint8_t> out;
    // At most 19 * 64 = 1216 bytes leave per frame; the rest waits for the next one.
    while (!m.output.empty() && out.size() < kPacket * kPacketsPerFrame) {
      out.push_back(m.output.front());
      m.output.pop_front();
    }
    m.endpoint->write(out.data(), out.size());
  }
  // PC to device, a packet at a time while the driver has room for one.
  for (size_t p = 0; p < kPacketsPerFrame && usb_serial::kQueueSize - m.input.size() >= kPacket; p++) {
    uint8_t packet[kPacket];
    const size_t n = m.endpoint->read(packet, kPacket);
    if (n == 0) break;
    m.input.insert(m.input.end(), packet, packet + n);
  }
}

void frame(void*) {
  // The next frame is posted before any callback runs, so that a detach made from a callback
  // cancels it.
  m.frame_event = clock().post_in(kFrameUs, frame, nullptr);
  if (!m.controls.empty()) {
    // The request is moved out of the queue first, because its handler may queue more requests or
    // detach, which clears the queue.
    Control c = std::move(m.controls.front());
    m.controls.pop_front();
    run_control(c);
  }
  if (m.state == usb::State::active && m.config.sof != nullptr) m.config.sof();
  bulk_transfers();
}

void store(std::vector<uint8_t>* into, bool accepted, const std::vector<uint8_t>& data) {
  if (accepted) *into = data;
}

// What a PC does with a new device: descriptors, address, strings, configuration,
// then the line coding of a terminal program.
void enumerate() {
  using usb::Setup;
  host::UsbHostView& v = m.view;
  auto get = [](uint8_t type, uint8_t index, uint16_t lang, uint16_t len, std::vector<uint8_t>* into) {
    // The value holds the type in its high byte and the index in its low byte: string 2 is 0x0302.
    // The callback runs in a later frame and writes through `into`, which points into the global
    // view.
    host::usb_control(Setup{0x80, usb::kGetDescriptor, uint16_t(type << 8 | index), lang, len}, {},
                      [into](bool ok, const std::vector<uint8_t>& d) { store(into, ok, d); });
  };
  get(kDescDevice, 0, 0, 64, &v.device_descriptor);
  host::usb_control(Setup{0x00, kSetAddress, 7, 0, 0}, {}, nullptr);
  get(kDescDevice, 0, 0, 18, &v.device_descriptor);
  get(kDescConfiguration, 0, 0, 9, &v.configuration_descriptor);
  get(kDescConfiguration, 0, 0, 255, &v.configuration_descriptor);
  get(kDescString, 0, 0, 255, &v.strings[0]);
  for (uint8_t i = 1; i < 4; i++) get(kDescString, i, 0x0409, 255, &v.strings[i]);
  host::usb_control(Setup{0x00, usb::kSetConfiguration, 1, 0, 0}, {}, nullptr);
  const uint32_t baud = 115200;
  // Seven bytes: the speed, low byte first (115200 is 00 C2 01 00), then one stop bit, no parity
  // and 8 data bits.
  const std::vector<uint8_t> coding = {uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), uint8_t(baud >> 24),
                                       0, 0, 8};
  host::usb_control(Setup{0x21, 0x20, 0, 0, 7}, coding, nullptr);
  // Last of the twelve queued requests, so with nothing queued before them it runs in the twelfth
  // frame. Success is judged by the state alone, whether or not the device took this request.
  host::usb_control(Setup{0x21, 0x22, 3, 0, 0}, {},
                    [](bool, const std::vector<uint8_t>&) { m.view.enumerated = m.state == usb::State::active; });
}

void attach(void*) {
  m.attach_event = sim::kNoEvent;
  // A soft disconnect made during the delay does not cancel the pending event, so the conditions
  // are checked again here.
  if (!m.started || m.disconnected || m.on_bus) return;
  m.on_bus = true;
  m.view.attachments++;
  m.state = usb::State::ready;
  event(usb::Event::reset);
  cancel(m.frame_event);
  m.frame_event = clock().post_in(kFrameUs, frame, nullptr);
  if (m.auto_enumerate) enumerate();
}

void detach() {
  m.on_bus = false;
  cancel(m.frame_event);
  cancel(m.attach_event);
  // Requests still queued are dropped without their `done` being called.
  m.controls.clear();
  m.view.enumerated = false;
  if (m.started) m.state = usb::State::ready;
}

void schedule_attach() {
  if (m.started && !m.disconnected && !m.on_bus && m.attach_event == sim::kNoEvent) {
    m.attach_event = clock().post_in(kAttachDelayUs, attach, nullptr);
  }
}

size_t take(std::deque<uint8_t>& from, uint8_t* data, size_t n) {
  size_t count = 0;
  while (count < n && !from.empty()) {
    data[count++] = from.front();
    from.pop_front();
  }
  return count;
}

}  // namespace

namespace usb {

void start(const DeviceConfig& config) {
  m.config = config;
  m.started = true;
  m.state = State::ready;
  schedule_attach();
}

void stop() {
  // Detaching sets the state to ready while the controller is started, so the stop state has to be
  // set afterwards.
  detach();
  m.started = false;
  m.state = State::stop;
}

State state() { return m.state; }

void soft_disconnect(bool disconnect) {
  m.disconnected = disconnect;
  if (disconnect) {
    m.view.soft_disconnects++;
    if (m.on_bus) detach();
  } else {
    schedule_attach();
  }
}

void init_endpoint(uint8_t, EndpointType, uint16_t) {}

// Copies the data, so the device's buffer may change once this returns; a second call replaces the
// first reply.
void control_reply(const uint8_t* data, size_t n) { m.reply.assign(data, data + n); }

void control_receive(uint8_t* buffer, size_t n) {
  if (m.received == nullptr) return;
  // Copies the shorter of the two lengths; any remaining bytes of the buffer keep their old
  // contents.
  memcpy(buffer, m.received->data(), n < m.received->size() ? n : m.received->size());
}

}  // namespace usb

namespace usb_serial {

void start(uint8_t, uint8_t) {
  m.serial_started = true;
  m.input.clear();
  m.output.clear();
}

void stop() {
  m.serial_started = false;
  m.serial_configured = false;
  m.input.clear();
  m.output.clear();
}

bool requests_hook(const usb::Setup&) { return false; }

void on_configured() {
  m.serial_configured = true;
}

void on_suspend() {
  m.serial_configured = false;
  m.input.clear();
  m.output.clear();
}

void on_wakeup() {}
void on_sof() {}

size_t read(uint8_t* data, size_t n) { return take(m.input, data, n); }

// Never waits: returns how many bytes fitted, which is 0 when the driver is stopped or the queue
// is full.
size_t write(const uint8_t* data, size_t n) {
  if (!m.serial_started) return 0;
  size_t count = 0;
  while (count < n && m.output.size() < kQueueSize) m.output.push_back(data[count++]);
  return count;
}

size_t output_space() { return kQueueSize - m.output.size(); }

void flush() {}

}  // namespace usb_serial

namespace host {

void usb_attach(sim::Endpoint* endpoint) { m.endpoint = endpoint; }

const UsbHostView& usb_host() { return m.view; }

void usb_set_auto_enumerate(bool on) { m.auto_enumerate = on; }

void usb_control(const usb::Setup& setup, const std::vector<uint8_t>& out_data, UsbControlDone done) {
  m.controls.push_back(Control{setup, out_data, std::move(done)});
}

void usb_reset() { m = Model{}; }

}  // namespace host

}  // namespace mcu
