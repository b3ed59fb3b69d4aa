// The USB serial driver on the processor: the CDC port's data over a bulk endpoint
// pair, with an input and an output queue between the threads and the controller's
// interrupt. An OUT packet is accepted only while the input queue has room for a
// whole one, so the host holds back what the firmware cannot take yet; output goes as
// full packets as soon as there are any, and a partial packet at the next frame or on
// a flush.
#include "platform/kernel/kernel.h"
#include "platform/mcu/target/byte_queue.h"
#include "platform/mcu/target/usb_device.h"

namespace mcu::usb_serial {

namespace {

constexpr size_t kPacket = 64;

struct Serial {
    bool started = false;
    bool configured = false;
    uint8_t bulk = 0;
    target::ByteQueue<kQueueSize> input;
    target::ByteQueue<kQueueSize> output;
    uint8_t in_packet[kPacket];
    uint8_t out_packet[kPacket];
    volatile bool receiving = false;
    volatile bool sending = false;
    size_t last_sent = 0;
};
Serial s;

// With the system lock held (or in the controller's interrupt).
void arm_receive()
{
    if (s.configured && !s.receiving && s.input.space() >= kPacket) {
        s.receiving = true;
        usb::receive(s.bulk, s.out_packet, kPacket);
    }
}

void start_sending()
{
    if (!s.configured || s.sending || s.output.size() == 0) {
        return;
    }
    size_t n = 0;
    while (n < kPacket && s.output.pop(s.in_packet[n])) {
        n++;
    }
    s.sending = true;
    s.last_sent = n;
    usb::transmit(s.bulk, s.in_packet, n);
}

void on_received(size_t received)
{
    s.receiving = false;
    for (size_t i = 0; i < received; i++) {
        s.input.push(s.out_packet[i]);
    }
    arm_receive();
}

// A full last packet is followed by a zero-length one, which ends the host's read.
void on_sent()
{
    s.sending = false;
    if (s.output.size() == 0 && s.last_sent == kPacket) {
        s.sending = true;
        s.last_sent = 0;
        usb::transmit(s.bulk, s.in_packet, 0);
        return;
    }
    start_sending();
}

void reset_queues()
{
    s.input.clear();
    s.output.clear();
    s.receiving = false;
    s.sending = false;
    s.last_sent = 0;
}

}  // namespace

// No line-state notifications are sent, so the interrupt endpoint stays idle.
void start(uint8_t bulk, uint8_t)
{
    kernel::SysLock lock;
    s.bulk = bulk;
    s.started = true;
    s.configured = false;
    reset_queues();
    usb::set_endpoint_handlers(bulk, on_received, on_sent);
}

void stop()
{
    kernel::SysLock lock;
    s.started = false;
    s.configured = false;
    reset_queues();
}

// The class requests a terminal sends are answered by the device itself.
bool requests_hook(const usb::Setup &) { return false; }

void on_configured()
{
    kernel::SysLock lock;
    reset_queues();
    s.configured = s.started;
    arm_receive();
}

void on_suspend()
{
    kernel::SysLock lock;
    s.configured = false;
    reset_queues();
}

// The endpoints keep their configuration through a suspend; the data path goes on.
void on_wakeup()
{
    kernel::SysLock lock;
    s.configured = s.started && usb::state() == usb::State::active;
    arm_receive();
}

void on_sof() { flush(); }

size_t read(uint8_t *data, size_t n)
{
    size_t count = 0;
    while (count < n && s.input.pop(data[count])) {
        count++;
    }
    if (count > 0) {
        kernel::SysLock lock;
        arm_receive();
    }
    return count;
}

size_t write(const uint8_t *data, size_t n)
{
    if (!s.started) {
        return 0;
    }
    size_t count = 0;
    while (count < n && s.output.push(data[count])) {
        count++;
    }
    if (s.output.size() >= kPacket) {
        kernel::SysLock lock;
        start_sending();
    }
    return count;
}

size_t output_space() { return s.output.space(); }

void flush()
{
    kernel::SysLock lock;
    start_sending();
}

}  // namespace mcu::usb_serial
