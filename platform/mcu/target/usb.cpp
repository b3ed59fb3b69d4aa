// The STM32F405's full-speed USB controller (OTG_FS) as a device, written from its
// registers: the core reset into device mode on the internal transceiver without bus
// sensing (PA9 is a serial pin on this board), the FIFO memory split between reception
// and one transmit FIFO per IN endpoint, the control endpoint's setup, data and status
// stages, bulk and interrupt endpoints, start of frame, suspend and wake-up. The
// interrupt handler is kernel-aware; every callback of the device runs in it.
#include "platform/mcu/target/usb_device.h"

#include <string.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/target/registers.h"

namespace mcu::usb {

using namespace mcu::target;

namespace {

constexpr uint32_t OTG = 0x50000000u;
// Core registers.
constexpr uint32_t GAHBCFG = OTG + 0x008;
constexpr uint32_t GUSBCFG = OTG + 0x00C;
constexpr uint32_t GRSTCTL = OTG + 0x010;
constexpr uint32_t GINTSTS = OTG + 0x014;
constexpr uint32_t GINTMSK = OTG + 0x018;
// Reading this register pops the entry, so on_receive_level reads it once per packet and keeps the
// value.
constexpr uint32_t GRXSTSP = OTG + 0x020;
constexpr uint32_t GRXFSIZ = OTG + 0x024;
constexpr uint32_t DIEPTXF0 = OTG + 0x028;
constexpr uint32_t GCCFG = OTG + 0x038;
constexpr uint32_t DIEPTXF1 = OTG + 0x104;  // then one word per IN endpoint
// Device registers.
constexpr uint32_t DCFG = OTG + 0x800;
constexpr uint32_t DCTL = OTG + 0x804;
constexpr uint32_t DIEPMSK = OTG + 0x810;
constexpr uint32_t DOEPMSK = OTG + 0x814;
constexpr uint32_t DAINT = OTG + 0x818;
constexpr uint32_t DAINTMSK = OTG + 0x81C;
constexpr uint32_t PCGCCTL = OTG + 0xE00;
// Endpoint register blocks lie 0x20 apart: the transfer size of IN endpoint 2 is at 0x900 + 0x40 +
// 0x10 = 0x950 from the base.
inline uint32_t diep(uint8_t ep, uint32_t offset) { return OTG + 0x900 + 0x20 * ep + offset; }
inline uint32_t doep(uint8_t ep, uint32_t offset) { return OTG + 0xB00 + 0x20 * ep + offset; }
constexpr uint32_t EPCTL = 0x00;
constexpr uint32_t EPINT = 0x08;
constexpr uint32_t EPTSIZ = 0x10;
// Writes go to the endpoint's own transmit FIFO, while reception has one FIFO for all endpoints,
// which is why read_fifo uses window 0 whatever the endpoint.
inline volatile uint32_t &fifo(uint8_t ep) { return reg(OTG + 0x1000 + 0x1000 * ep); }

constexpr uint32_t RCC_AHB2ENR = 0x40023834u;
constexpr uint32_t RCC_AHB2RSTR = 0x40023814u;
constexpr uint32_t RCC_OTGFS = 1u << 7;

constexpr uint32_t GAHBCFG_GINTMSK = 1u << 0;
constexpr uint32_t GUSBCFG_PHYSEL = 1u << 6;
constexpr uint32_t GUSBCFG_TRDT_SHIFT = 10;
constexpr uint32_t GUSBCFG_TRDT_MASK = 0xFu << GUSBCFG_TRDT_SHIFT;
constexpr uint32_t GUSBCFG_FDMOD = 1u << 30;
// Turnaround time for an AHB clock of 32 MHz and above.
constexpr uint32_t TURNAROUND = 6;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0;
constexpr uint32_t GRSTCTL_RXFFLSH = 1u << 4;
constexpr uint32_t GRSTCTL_TXFFLSH = 1u << 5;
constexpr uint32_t GRSTCTL_TXFNUM_ALL = 0x10u << 6;
constexpr uint32_t GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16;
constexpr uint32_t GCCFG_NOVBUSSENS = 1u << 21;
constexpr uint32_t GINT_SOF = 1u << 3;
constexpr uint32_t GINT_RXFLVL = 1u << 4;
constexpr uint32_t GINT_USBSUSP = 1u << 11;
constexpr uint32_t GINT_USBRST = 1u << 12;
constexpr uint32_t GINT_ENUMDNE = 1u << 13;
constexpr uint32_t GINT_IEPINT = 1u << 18;
constexpr uint32_t GINT_OEPINT = 1u << 19;
constexpr uint32_t GINT_WKUPINT = 1u << 31;
constexpr uint32_t DCFG_FULL_SPEED = 3u;
constexpr uint32_t DCFG_DAD_SHIFT = 4;
constexpr uint32_t DCFG_DAD_MASK = 0x7Fu << DCFG_DAD_SHIFT;
constexpr uint32_t DCTL_SDIS = 1u << 1;
constexpr uint32_t DCTL_CGINAK = 1u << 8;
constexpr uint32_t EPCTL_USBAEP = 1u << 15;
constexpr uint32_t EPCTL_TYPE_SHIFT = 18;
constexpr uint32_t EPCTL_STALL = 1u << 21;
constexpr uint32_t EPCTL_TXFNUM_SHIFT = 22;
constexpr uint32_t EPCTL_CNAK = 1u << 26;
constexpr uint32_t EPCTL_SNAK = 1u << 27;
constexpr uint32_t EPCTL_SD0PID = 1u << 28;
constexpr uint32_t EPCTL_EPDIS = 1u << 30;
constexpr uint32_t EPCTL_EPENA = 1u << 31;
constexpr uint32_t EPINT_XFRC = 1u << 0;
constexpr uint32_t EPINT_STUP = 1u << 3;
constexpr uint32_t EPINT_ALL = 0xFFu;
constexpr uint32_t TSIZ_PKTCNT_SHIFT = 19;
constexpr uint32_t TSIZ_STUPCNT_3 = 3u << 29;
// Receive status: the endpoint, the byte count and the packet kind.
constexpr uint32_t RXSTS_EP_MASK = 0xFu;
constexpr uint32_t RXSTS_BCNT_SHIFT = 4;
constexpr uint32_t RXSTS_BCNT_MASK = 0x7FFu;
constexpr uint32_t RXSTS_PKTSTS_SHIFT = 17;
constexpr uint32_t PKTSTS_OUT_DATA = 2;
constexpr uint32_t PKTSTS_SETUP_DATA = 6;

// FIFO memory in words (320 in all): reception, then the IN endpoints' transmit FIFOs.
constexpr uint32_t RX_FIFO_WORDS = 128;
// on_reset lays these out after the receive FIFO: endpoint 0 starts at word 128, then 160, 288 and
// 304, ending exactly at 320. A larger entry therefore needs a smaller one elsewhere.
constexpr uint32_t TX_FIFO_WORDS[kEndpoints] = {32, 128, 16, 16};
// The sizes are repeated here as literals, so a change to the table has to be made here as well.
static_assert(RX_FIFO_WORDS + 32 + 128 + 16 + 16 <= 320, "the FIFOs exceed the controller's memory");

constexpr uint8_t OTG_FS_IRQ = 67;
constexpr uint8_t USB_IRQ_LEVEL = 10;
constexpr uint8_t EP0_PACKET = 64;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRecipientEndpoint = 0x02;

// The control transfer in progress on endpoint 0.
struct Control {
    // Filled when the setup packet leaves the receive FIFO, and acted on later, when the
    // endpoint's STUP flag calls on_setup.
    Setup setup{};
    uint8_t reply[EP0_PACKET];  // for the controller's own short replies
    // Points at the caller's data without copying it, so that data has to stay valid until the
    // last packet is loaded. Null means that no data stage towards the host is in progress.
    const uint8_t *in_data = nullptr;
    size_t in_left = 0;
    bool in_zero_packet = false;  // a short reply that ends on a packet boundary
    uint8_t *out_buffer = nullptr;
    size_t out_size = 0;
    size_t out_received = 0;
};

// A bus reset sets this back to its defaults, handlers included, so they have to be registered
// again after each reset.
struct Endpoint {
    OutDone out_done = nullptr;
    InDone in_done = nullptr;
    uint8_t *out_buffer = nullptr;
    size_t out_size = 0;
    size_t out_received = 0;
};

struct Device {
    DeviceConfig config{};
    State state = State::stop;
    // Lets a wake-up return to the state the device had, for example active with its configuration
    // still chosen.
    State before_suspend = State::stop;
    // The wish is kept apart from the hardware bit so that it can be set while the controller is
    // stopped.
    bool disconnect = false;
    uint8_t configuration = 0;
    Control control;
    Endpoint endpoints[kEndpoints];
};
Device d;

void wait_until_clear(uint32_t address, uint32_t bits)
{
    // There is no timeout: the loop ends when the controller clears the bits, so the controller's
    // clock has to be on.
    while ((reg(address) & bits) != 0) {
    }
}

void flush_fifos()
{
    reg(GRSTCTL) = GRSTCTL_TXFFLSH | GRSTCTL_TXFNUM_ALL;
    wait_until_clear(GRSTCTL, GRSTCTL_TXFFLSH);
    reg(GRSTCTL) = GRSTCTL_RXFFLSH;
    wait_until_clear(GRSTCTL, GRSTCTL_RXFFLSH);
}

void event(Event e)
{
    if (d.config.event != nullptr) {
        d.config.event(e);
    }
}

// Packets from the receive FIFO, a word at a time; bytes past `size` are dropped.
void read_fifo(uint8_t *into, size_t count, size_t size)
{
    // The whole count is taken out even when the bytes are dropped, or the next packet would start
    // with leftovers of this one. Ten bytes take three reads, and two bytes of the third word are
    // used.
    for (size_t i = 0; i < count; i += 4) {
        const uint32_t word = fifo(0);
        for (size_t b = 0; b < 4 && i + b < count; b++) {
            if (into != nullptr && i + b < size) {
                into[i + b] = uint8_t(word >> (8 * b));
            }
        }
    }
}

void write_fifo(uint8_t ep, const uint8_t *data, size_t n)
{
    // Words are assembled byte by byte, so the data needs no alignment. Five bytes make two words,
    // the second padded with zeros that are not sent, since the transfer size says 5. With n zero,
    // data is not touched and may be null.
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < n; b++) {
            word |= uint32_t(data[i + b]) << (8 * b);
        }
        fifo(ep) = word;
    }
}

// One IN transfer of `n` bytes (one packet, or none for a zero-length packet).
void send_packet(uint8_t ep, const uint8_t *data, size_t n)
{
    // The size has to be set before the endpoint is enabled, and the FIFO is filled after that.
    // The packet count is fixed at one, so n must not exceed the endpoint's packet size.
    reg(diep(ep, EPTSIZ)) = (1u << TSIZ_PKTCNT_SHIFT) | n;
    reg(diep(ep, EPCTL)) |= EPCTL_CNAK | EPCTL_EPENA;
    write_fifo(ep, data, n);
}

// Room for one OUT packet of up to `n` bytes.
void receive_packet(uint8_t ep, size_t n)
{
    // Endpoint 0 must also have room for setup packets, which the host may send up to three times
    // back to back.
    const uint32_t setups = ep == 0 ? TSIZ_STUPCNT_3 : 0;
    reg(doep(ep, EPTSIZ)) = setups | (1u << TSIZ_PKTCNT_SHIFT) | n;
    reg(doep(ep, EPCTL)) |= EPCTL_CNAK | EPCTL_EPENA;
}

void stall_control()
{
    // Both directions are stalled because the host's next step may be an IN or an OUT, depending
    // on the request refused.
    reg(diep(0, EPCTL)) |= EPCTL_STALL;
    reg(doep(0, EPCTL)) |= EPCTL_STALL;
    receive_packet(0, EP0_PACKET);  // the next setup clears the stall
}

// ---------------------------------------------------------------------------------
// Control transfers

void send_control_data()
{
    Control &c = d.control;
    // Sends one packet per call, and on_control_in_done calls again for the next: 150 bytes go as
    // 64, 64 and 22.
    const size_t n = c.in_left < EP0_PACKET ? c.in_left : EP0_PACKET;
    send_packet(0, c.in_data, n);
    c.in_data += n;
    c.in_left -= n;
}

void reply(const uint8_t *data, size_t n)
{
    Control &c = d.control;
    // The host must not get more than it asked for; it often requests just the start of a
    // descriptor to learn its full length.
    if (n > c.setup.length) {
        n = c.setup.length;
    }
    c.in_data = data;
    c.in_left = n;
    // The host recognises the end of a short reply by a packet under 64 bytes. A 128-byte reply to
    // a request for 255 needs an empty packet after its two full ones; a request for exactly 128
    // does not.
    c.in_zero_packet = n < c.setup.length && n % EP0_PACKET == 0;
}

bool endpoint_request(const Setup &s)
{
    // The index holds the endpoint number in its low four bits and the direction in bit 7, so 0x81
    // means IN endpoint 1.
    const uint8_t ep = uint8_t(s.index & 0x0F);
    const bool in = (s.index & kDirectionIn) != 0;
    if (ep >= kEndpoints) {
        return false;
    }
    const uint32_t ctl = in ? diep(ep, EPCTL) : doep(ep, EPCTL);
    switch (s.request) {
    case kGetStatus:
        d.control.reply[0] = (reg(ctl) & EPCTL_STALL) != 0 ? 1 : 0;
        d.control.reply[1] = 0;
        reply(d.control.reply, 2);
        return true;
    case kClearFeature:
        // Clearing a halt also sets the data toggle back to DATA0, as USB requires, so that both
        // ends agree on the next packet.
        reg(ctl) = (reg(ctl) & ~EPCTL_STALL) | EPCTL_SD0PID;
        return true;
    case kSetFeature:
        reg(ctl) |= EPCTL_STALL;
        return true;
    default:
        return false;
    }
}

// The controller's own answer to the standard requests the device did not take.
bool standard_request(const Setup &s)
{
    // Class and vendor requests are refused here, so one that requests_hook does not take ends in
    // a stall.
    if ((s.request_type & kTypeMask) != kTypeStandard) {
        return false;
    }
    if ((s.request_type & kRecipientMask) == kRecipientEndpoint) {
        return endpoint_request(s);
    }
    switch (s.request) {
    case kGetDescriptor: {
        if (d.config.get_descriptor == nullptr) {
            return false;
        }
        // The high byte of the value is the descriptor type and the low byte its index: 0x0100
        // asks for type 1, index 0.
        const Descriptor desc = d.config.get_descriptor(uint8_t(s.value >> 8), uint8_t(s.value & 0xFF), s.index);
        // A null descriptor leads to a stall, which tells the host that the device does not have
        // it.
        if (desc.data == nullptr) {
            return false;
        }
        reply(desc.data, desc.size);
        return true;
    }
    case kSetAddress:
        // Takes effect after the status stage, which still goes to address 0.
        reg(DCFG) = (reg(DCFG) & ~DCFG_DAD_MASK) | ((s.value & 0x7Fu) << DCFG_DAD_SHIFT);
        d.state = State::selected;
        event(Event::address);
        return true;
    case kSetConfiguration:
        d.configuration = uint8_t(s.value);
        d.state = s.value != 0 ? State::active : State::selected;
        // The callback runs before on_setup sends the status packet, so what it sets up is in
        // place before the host sees the request succeed.
        event(s.value != 0 ? Event::configured : Event::unconfigured);
        return true;
    case kGetConfiguration:
        d.control.reply[0] = d.configuration;
        reply(d.control.reply, 1);
        return true;
    case kGetStatus:
        d.control.reply[0] = 1;  // self powered
        d.control.reply[1] = 0;
        reply(d.control.reply, 2);
        return true;
    default:
        return false;
    }
}

void on_setup()
{
    Control &c = d.control;
    // What the previous transfer left is cleared before the hook runs, because control_reply and
    // control_receive fill these fields from inside it.
    c.in_data = nullptr;
    c.in_left = 0;
    c.in_zero_packet = false;
    c.out_buffer = nullptr;
    c.out_size = 0;
    c.out_received = 0;
    // The hook is asked first, so a device can take over standard requests too.
    bool accepted = d.config.requests_hook != nullptr && d.config.requests_hook(c.setup);
    if (!accepted) {
        accepted = standard_request(c.setup);
    }
    if (!accepted) {
        stall_control();
        return;
    }
    const bool device_to_host = (c.setup.request_type & kDirectionIn) != 0;
    if (device_to_host && c.setup.length > 0) {
        if (c.in_data == nullptr) {
            reply(c.reply, 0);
        }
        send_control_data();
    } else if (!device_to_host && c.setup.length > 0) {
        receive_packet(0, EP0_PACKET);  // data from the host; the status follows it
    } else {
        // Without a data stage the status is an empty IN packet. Its completion reaches
        // on_control_in_done, which makes room for the next setup.
        send_packet(0, nullptr, 0);  // status stage
    }
}

// A packet of the control OUT data stage: into the hook's buffer, then the status stage.
void on_control_out_done()
{
    Control &c = d.control;
    const bool device_to_host = (c.setup.request_type & kDirectionIn) != 0;
    // For 100 bytes from the host, the first packet brings the total to 64 and another is awaited;
    // the second brings it to 100 and the status follows.
    if (!device_to_host && c.setup.length > 0 && c.out_received < c.setup.length) {
        receive_packet(0, EP0_PACKET);
        return;
    }
    if (!device_to_host && c.setup.length > 0) {
        send_packet(0, nullptr, 0);
    }
    receive_packet(0, EP0_PACKET);
}

void on_control_in_done()
{
    Control &c = d.control;
    if (c.in_data != nullptr && (c.in_left > 0 || c.in_zero_packet)) {
        // The flag is dropped before sending so that the empty packet goes out once.
        if (c.in_left == 0) {
            c.in_zero_packet = false;
        }
        send_control_data();
        return;
    }
    c.in_data = nullptr;
    receive_packet(0, EP0_PACKET);  // the host's status stage, or the next setup
}

// ---------------------------------------------------------------------------------
// Bus events

void on_reset()
{
    flush_fifos();
    for (uint8_t ep = 0; ep < kEndpoints; ep++) {
        // Interrupt flags clear on a written one, so this drops events left from before the reset.
        reg(diep(ep, EPINT)) = EPINT_ALL;
        reg(doep(ep, EPINT)) = EPINT_ALL;
        if (ep > 0) {
            reg(diep(ep, EPCTL)) &= ~EPCTL_USBAEP;
            reg(doep(ep, EPCTL)) = (reg(doep(ep, EPCTL)) & ~EPCTL_USBAEP) | EPCTL_SNAK;
        }
        d.endpoints[ep] = Endpoint{};
    }
    // The low half of the mask is for IN endpoints and the high half for OUT, so these two bits
    // are endpoint 0 in both directions. init_endpoint adds the others.
    reg(DAINTMSK) = (1u << 0) | (1u << 16);
    reg(DOEPMSK) = EPINT_XFRC | EPINT_STUP;
    reg(DIEPMSK) = EPINT_XFRC;
    reg(DCFG) &= ~DCFG_DAD_MASK;
    reg(GRXFSIZ) = RX_FIFO_WORDS;
    uint32_t start = RX_FIFO_WORDS;
    reg(DIEPTXF0) = (TX_FIFO_WORDS[0] << 16) | start;
    start += TX_FIFO_WORDS[0];
    for (uint8_t ep = 1; ep < kEndpoints; ep++) {
        // The upper half holds the depth and the lower half the start, both in words: endpoint 2
        // gets 16 words from word 288.
        reg(DIEPTXF1 + 4 * (ep - 1)) = (TX_FIFO_WORDS[ep] << 16) | start;
        start += TX_FIFO_WORDS[ep];
    }
    d.configuration = 0;
    d.state = State::ready;
    receive_packet(0, EP0_PACKET);
    // Comes last, so that endpoints or handlers set up by the callback are not wiped by the steps
    // above.
    event(Event::reset);
}

void on_receive_level()
{
    const uint32_t status = reg(GRXSTSP);
    const uint8_t ep = uint8_t(status & RXSTS_EP_MASK);
    const size_t count = (status >> RXSTS_BCNT_SHIFT) & RXSTS_BCNT_MASK;
    const uint32_t kind = (status >> RXSTS_PKTSTS_SHIFT) & 0xFu;
    if (kind == PKTSTS_SETUP_DATA) {
        uint8_t raw[8] = {};
        // The setup is stored without being acted on, so if several arrive before STUP is handled,
        // the last one counts.
        read_fifo(raw, count, sizeof(raw));
        Setup &s = d.control.setup;
        s.request_type = raw[0];
        s.request = raw[1];
        // Fields arrive low byte first: the bytes 0x00 and 0x01 make the value 0x0100.
        s.value = uint16_t(raw[2] | raw[3] << 8);
        s.index = uint16_t(raw[4] | raw[5] << 8);
        s.length = uint16_t(raw[6] | raw[7] << 8);
    } else if (kind == PKTSTS_OUT_DATA && ep == 0) {
        Control &c = d.control;
        // The comparison keeps the subtraction from wrapping, since out_received can pass
        // out_size: a 64-byte packet into an 8-byte buffer leaves a room of 0.
        const size_t room = c.out_size > c.out_received ? c.out_size - c.out_received : 0;
        read_fifo(c.out_buffer != nullptr ? c.out_buffer + c.out_received : nullptr, count, room);
        // Dropped bytes are counted too, because on_control_out_done compares the total with the
        // length the host announced. Without a buffer the data stage still reaches its end.
        c.out_received += count;
    } else if (kind == PKTSTS_OUT_DATA && ep < kEndpoints) {
        Endpoint &e = d.endpoints[ep];
        const size_t room = e.out_size > e.out_received ? e.out_size - e.out_received : 0;
        read_fifo(e.out_buffer != nullptr ? e.out_buffer + e.out_received : nullptr, count, room);
        // Unlike on endpoint 0, the count stops at the buffer's size, so out_done is told how many
        // bytes were really stored.
        e.out_received += count < room ? count : room;
    } else {
        read_fifo(nullptr, count, 0);
    }
}

void on_out_endpoints()
{
    const uint32_t pending = (reg(DAINT) & reg(DAINTMSK)) >> 16;
    for (uint8_t ep = 0; ep < kEndpoints; ep++) {
        if ((pending & (1u << ep)) == 0) {
            continue;
        }
        const uint32_t flags = reg(doep(ep, EPINT)) & reg(DOEPMSK);
        // The flags are cleared before the handlers run, so a completion raised by a transfer that
        // a handler starts is not lost.
        reg(doep(ep, EPINT)) = flags;
        if (ep == 0) {
            // A status stage that ended comes before the setup that followed it.
            if ((flags & EPINT_XFRC) != 0) {
                on_control_out_done();
            }
            if ((flags & EPINT_STUP) != 0) {
                on_setup();
            }
        } else if ((flags & EPINT_XFRC) != 0 && d.endpoints[ep].out_done != nullptr) {
            // The endpoint has room for one packet per receive call, so the callback or later code
            // has to call receive again before more data is accepted.
            d.endpoints[ep].out_done(d.endpoints[ep].out_received);
        }
    }
}

void on_in_endpoints()
{
    const uint32_t pending = reg(DAINT) & reg(DAINTMSK) & 0xFFFFu;
    for (uint8_t ep = 0; ep < kEndpoints; ep++) {
        if ((pending & (1u << ep)) == 0) {
            continue;
        }
        const uint32_t flags = reg(diep(ep, EPINT)) & reg(DIEPMSK);
        reg(diep(ep, EPINT)) = flags;
        if ((flags & EPINT_XFRC) == 0) {
            continue;
        }
        if (ep == 0) {
            on_control_in_done();
        } else if (d.endpoints[ep].in_done != nullptr) {
            d.endpoints[ep].in_done();
        }
    }
}

void on_interrupt()
{
    const uint32_t flags = reg(GINTSTS) & reg(GINTMSK);
    if ((flags & GINT_USBRST) != 0) {
        reg(GINTSTS) = GINT_USBRST;
        on_reset();
    }
    if ((flags & GINT_ENUMDNE) != 0) {
        reg(GINTSTS) = GINT_ENUMDNE;
        reg(diep(0, EPCTL)) &= ~0x3u;  // 64-byte control packets
        reg(DCTL) |= DCTL_CGINAK;
    }
    // The live flag is read instead of the snapshot so that the FIFO is emptied before completions
    // are handled: out_done must find its data already in the buffer. This flag has no write to
    // clear it and drops when the FIFO is empty.
    while ((reg(GINTSTS) & GINT_RXFLVL) != 0) {
        on_receive_level();
    }
    if ((flags & GINT_OEPINT) != 0) {
        on_out_endpoints();
    }
    if ((flags & GINT_IEPINT) != 0) {
        on_in_endpoints();
    }
    if ((flags & GINT_USBSUSP) != 0) {
        reg(GINTSTS) = GINT_USBSUSP;
        // Without this test a repeated suspend would store suspended as the state to return to.
        if (d.state != State::suspended) {
            d.before_suspend = d.state;
            d.state = State::suspended;
            event(Event::suspend);
        }
    }
    if ((flags & GINT_WKUPINT) != 0) {
        reg(GINTSTS) = GINT_WKUPINT;
        if (d.state == State::suspended) {
            d.state = d.before_suspend;
            event(Event::wakeup);
        }
    }
    if ((flags & GINT_SOF) != 0) {
        reg(GINTSTS) = GINT_SOF;
        // Frames start every millisecond at full speed, so the callback has to be short. It is
        // held back until the host has chosen a configuration.
        if (d.state == State::active && d.config.sof != nullptr) {
            d.config.sof();
        }
    }
}

void apply_disconnect()
{
    if (d.state == State::stop) {
        return;  // applied when the controller starts
    }
    if (d.disconnect) {
        // Soft disconnect takes the pull-up off the bus, so the host sees the device as unplugged
        // while the controller keeps running.
        reg(DCTL) |= DCTL_SDIS;
    } else {
        reg(DCTL) &= ~DCTL_SDIS;
    }
}

}  // namespace

void start(const DeviceConfig &config)
{
    kernel::target::irq_disable(OTG_FS_IRQ);
    d.config = config;
    reg(RCC_AHB2ENR) |= RCC_OTGFS;
    reg(RCC_AHB2RSTR) |= RCC_OTGFS;
    reg(RCC_AHB2RSTR) &= ~RCC_OTGFS;
    // The core may be reset only once its bus master is idle.
    while ((reg(GRSTCTL) & GRSTCTL_AHBIDL) == 0) {
    }
    reg(GRSTCTL) = GRSTCTL_CSRST;
    wait_until_clear(GRSTCTL, GRSTCTL_CSRST);
    reg(GUSBCFG) = GUSBCFG_FDMOD | GUSBCFG_PHYSEL | (TURNAROUND << GUSBCFG_TRDT_SHIFT & GUSBCFG_TRDT_MASK);
    // This sleeps, so start has to be called from a thread and not from an interrupt handler.
    kernel::sleep(25000);  // the core takes 25 ms to settle in device mode
    reg(GCCFG) = GCCFG_PWRDWN | GCCFG_NOVBUSSENS;
    reg(PCGCCTL) = 0;
    reg(DCFG) = DCFG_FULL_SPEED;
    // The device stays off the bus while it is being set up; apply_disconnect connects it at the
    // end unless a disconnect was asked for.
    reg(DCTL) = DCTL_SDIS;
    flush_fifos();
    reg(GINTSTS) = 0xFFFFFFFFu;
    reg(GINTMSK) = GINT_USBRST | GINT_ENUMDNE | GINT_RXFLVL | GINT_IEPINT | GINT_OEPINT | GINT_USBSUSP |
                   GINT_WKUPINT | GINT_SOF;
    reg(GAHBCFG) = GAHBCFG_GINTMSK;
    // Must precede apply_disconnect, which does nothing while the state is stop.
    d.state = State::ready;
    apply_disconnect();
    kernel::target::irq_enable(OTG_FS_IRQ, kernel::target::priority_level(USB_IRQ_LEVEL));
}

void stop()
{
    kernel::target::irq_disable(OTG_FS_IRQ);
    // In the stop state the controller's clock may be off, so its registers are left alone.
    if (d.state != State::stop) {
        reg(DCTL) |= DCTL_SDIS;
        reg(GAHBCFG) = 0;
    }
    reg(RCC_AHB2ENR) &= ~RCC_OTGFS;
    d.state = State::stop;
}

State state() { return d.state; }

void soft_disconnect(bool disconnect)
{
    d.disconnect = disconnect;
    apply_disconnect();
}

void init_endpoint(uint8_t endpoint, EndpointType type, uint16_t packet_size)
{
    if (endpoint == 0 || endpoint >= kEndpoints) {
        return;
    }
    const uint32_t kind = type == EndpointType::bulk ? 2u : 3u;
    const uint32_t common = packet_size | EPCTL_USBAEP | (kind << EPCTL_TYPE_SHIFT) | EPCTL_SD0PID;
    // The transmit FIFO has the endpoint's own number, matching the layout in on_reset. SNAK makes
    // the endpoint refuse data requests until transmit loads a packet.
    reg(diep(endpoint, EPCTL)) = common | (uint32_t(endpoint) << EPCTL_TXFNUM_SHIFT) | EPCTL_SNAK;
    reg(DAINTMSK) |= 1u << endpoint;
    // An interrupt endpoint is opened towards the host only, while a bulk one gets both
    // directions: endpoint 1 sets mask bits 1 and 17.
    if (type == EndpointType::bulk) {
        reg(doep(endpoint, EPCTL)) = common | EPCTL_SNAK;
        reg(DAINTMSK) |= 1u << (16 + endpoint);
    }
}

// Meant to be called from requests_hook: on_setup clears the reply before the hook and sends it
// after.
void control_reply(const uint8_t *data, size_t n) { reply(data, n); }

void control_receive(uint8_t *buffer, size_t n)
{
    // The buffer is filled as packets arrive after the hook has returned, so it has to outlive the
    // hook.
    d.control.out_buffer = buffer;
    d.control.out_size = n;
}

// ---------------------------------------------------------------------------------
// Data endpoints

void set_endpoint_handlers(uint8_t endpoint, OutDone out_done, InDone in_done)
{
    if (endpoint > 0 && endpoint < kEndpoints) {
        d.endpoints[endpoint].out_done = out_done;
        d.endpoints[endpoint].in_done = in_done;
    }
}

void receive(uint8_t endpoint, uint8_t *buffer, size_t n)
{
    if (endpoint == 0 || endpoint >= kEndpoints) {
        return;
    }
    Endpoint &e = d.endpoints[endpoint];
    e.out_buffer = buffer;
    e.out_size = n;
    e.out_received = 0;
    receive_packet(endpoint, n);
}

void transmit(uint8_t endpoint, const uint8_t *data, size_t n)
{
    if (endpoint > 0 && endpoint < kEndpoints) {
        // The bytes are in the FIFO when this returns, so the buffer can be reused at once.
        // Nothing here waits for an earlier packet; transmitting tells whether one is still on its
        // way.
        send_packet(endpoint, data, n);
    }
}

bool transmitting(uint8_t endpoint)
{
    // send_packet sets the enable bit and the controller clears it when the transfer completes.
    return endpoint < kEndpoints && (reg(diep(endpoint, EPCTL)) & EPCTL_EPENA) != 0;
}

}  // namespace mcu::usb

extern "C" void OTG_FS_IRQHandler() { mcu::usb::on_interrupt(); }
