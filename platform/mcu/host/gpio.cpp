// The host's ports: register state per port, the outside connection per pad, and
// edges delivered on the simulated clock.
#include "platform/mcu/gpio.h"

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/gpio_model.h"

namespace mcu {

namespace {

enum class Outside : uint8_t { none, level, voltage };

struct Pad {
    Outside outside = Outside::none;
    uint8_t outside_level = 0;
    // Kept for a digital level too, so `pin_voltage` can answer for both kinds of connection from
    // this one field.
    float outside_volts = 0.0f;
};

struct PortState {
    uint32_t mode = 0;
    uint32_t output_type = 0;
    uint32_t speed = 0;
    uint32_t pull = 0;
    uint32_t output_data = 0;
    uint32_t alternate[2] = {};
    // The levels as last reported. `update_port` compares against them to find edges, and
    // `line_read` returns them without recomputing.
    uint32_t input_data = 0;
    Pad pads[kPadsPerPort];
};

// One channel serves the same pad number of every port, so `port` records which port holds it at
// the moment.
struct EventChannel {
    bool enabled = false;
    uint8_t port = 0;
    uint8_t edges = EDGE_NONE;
    LineEventCallback callback = nullptr;
    void *arg = nullptr;
};

struct Listener {
    host::LevelListener fn = nullptr;
    void *arg = nullptr;
};

constexpr uint8_t kMaxListeners = 8;

struct Chip {
    PortState ports[kPortCount];
    EventChannel channels[kPadsPerPort];
    Listener listeners[kMaxListeners];
};

Chip chip;

// Two-bit registers hold pad n at bits 2n and 2n+1: pad 5 sits in bits 10 and 11.
uint32_t field2(uint32_t reg, uint8_t pad)
{
    return (reg >> (pad * 2u)) & 3u;
}

void set_field2(uint32_t &reg, uint8_t pad, uint32_t value)
{
    reg = (reg & ~(3u << (pad * 2u))) | ((value & 3u) << (pad * 2u));
}

uint8_t bit(uint32_t reg, uint8_t pad)
{
    return uint8_t((reg >> pad) & 1u);
}

void set_bit(uint32_t &reg, uint8_t pad, uint8_t value)
{
    reg = value != 0 ? (reg | (1u << pad)) : (reg & ~(1u << pad));
}

// The level when the chip itself does not drive the pad. An outside connection wins over the pull,
// and a pad with neither, or with a pull-down, reads 0.
uint8_t outside_or_pull(const PortState &p, uint8_t pad)
{
    const Pad &outside = p.pads[pad];
    switch (outside.outside) {
    case Outside::level:
        return outside.outside_level;
    case Outside::voltage:
        return outside.outside_volts >= host::kSupplyVolts * 0.5f ? 1 : 0;
    case Outside::none:
        break;
    }
    return field2(p.pull, pad) == PULL_UP ? 1 : 0;
}

uint8_t pad_level(const PortState &p, uint8_t pad)
{
    switch (field2(p.mode, pad)) {
    case MODE_OUTPUT:
        // A 0 in the latch pulls the pad low whatever the output type or the outside does; the
        // type matters only for a 1, which an open-drain output leaves to the outside or the pull.
        if (bit(p.output_data, pad) == 0) {
            return 0;
        }
        return bit(p.output_type, pad) != 0 ? outside_or_pull(p, pad) : 1;
    case MODE_ANALOG:
        return 0;
    default:
        return outside_or_pull(p, pad);
    }
}

void deliver(Line l, uint8_t level)
{
    const EventChannel &ch = chip.channels[line_pad(l)];
    const uint8_t edge = level != 0 ? EDGE_RISING : EDGE_FALLING;
    // The channel is indexed by pad number alone, so the port must be compared too, or an edge on
    // the same pad of another port would run this callback.
    if (ch.enabled && ch.port == line_port(l) && (ch.edges & edge) != 0 && ch.callback != nullptr) {
        ch.callback(ch.arg);
    }
    for (const Listener &listener : chip.listeners) {
        if (listener.fn != nullptr) {
            listener.fn(l, level, listener.arg);
        }
    }
}

// A posted edge carries its line and level in the event's argument itself, so an edge
// still pending when the simulation ends leaves nothing behind.
void *pending_edge(Line l, uint8_t level)
{
    return reinterpret_cast<void *>(uintptr_t(l) << 1 | (level != 0 ? 1 : 0));
}

void deliver_posted(void *arg)
{
    const uintptr_t edge = reinterpret_cast<uintptr_t>(arg);
    deliver(Line(edge >> 1), uint8_t(edge & 1));
}

// An edge happens now: in interrupt context it is delivered at once, elsewhere it is
// handed to the clock as an interrupt due now.
void edge(Line l, uint8_t level)
{
    // With no simulation running and outside interrupt context, the edge reaches nobody, though
    // `update_port` has already recorded the new level. Pads can thus be set up beforehand without
    // running callbacks.
    if (kernel::in_isr()) {
        deliver(l, level);
    } else if (kernel::host::running()) {
        kernel::host::clock().post_in(0, deliver_posted, pending_edge(l, level));
    }
}

// Recomputes every pad of a port after a change and reports the edges.
void update_port(uint8_t port)
{
    PortState &p = chip.ports[port];
    for (uint8_t pad = 0; pad < kPadsPerPort; pad++) {
        const uint8_t level = pad_level(p, pad);
        if (level != bit(p.input_data, pad)) {
            // Recorded before the edge goes out: a callback that reads the line sees the new
            // level, and one that changes the same port, and so re-enters this function, does not
            // report this edge again.
            set_bit(p.input_data, pad, level);
            edge(line(port, pad), level);
        }
    }
}

PortState *port_of(Line l)
{
    return line_valid(l) ? &chip.ports[line_port(l)] : nullptr;
}

}  // namespace

void line_set_mode(Line l, uint32_t mode)
{
    PortState *p = port_of(l);
    if (p == nullptr) {
        return;
    }
    const uint8_t pad = line_pad(l);
    // Every field is stored before the single `update_port` below, so no edge arises from a
    // half-changed configuration. The latch is left alone: a level written while the pad is an
    // input takes effect when it becomes an output.
    set_field2(p->mode, pad, mode & MODE_MASK);
    set_bit(p->output_type, pad, (mode & MODE_OPEN_DRAIN) != 0 ? 1 : 0);
    set_field2(p->speed, pad, (mode & MODE_SPEED_MASK) >> MODE_SPEED_SHIFT);
    set_field2(p->pull, pad, (mode & MODE_PULL_MASK) >> MODE_PULL_SHIFT);
    // Alternate functions take four bits a pad, eight pads to a register: pad 10 is in the second
    // register at shift 8.
    uint32_t &af = p->alternate[pad / 8];
    const uint32_t shift = (pad % 8) * 4u;
    af = (af & ~(15u << shift)) | (((mode & MODE_AF_MASK) >> MODE_AF_SHIFT) << shift);
    update_port(line_port(l));
}

uint32_t line_read_mode(Line l)
{
    const PortState *p = port_of(l);
    if (p == nullptr) {
        return 0;
    }
    const uint8_t pad = line_pad(l);
    const uint32_t af = (p->alternate[pad / 8] >> ((pad % 8) * 4u)) & 15u;
    // Packs the fields back into the layout `line_set_mode` takes, so a mode read here can be
    // restored later. An invalid line gives 0.
    return field2(p->mode, pad) | (uint32_t(bit(p->output_type, pad)) << 2) |
           (field2(p->speed, pad) << MODE_SPEED_SHIFT) | (field2(p->pull, pad) << MODE_PULL_SHIFT) |
           (af << MODE_AF_SHIFT);
}

void line_set_pull(Line l, uint8_t pull)
{
    PortState *p = port_of(l);
    if (p == nullptr) {
        return;
    }
    set_field2(p->pull, line_pad(l), pull);
    update_port(line_port(l));
}

uint8_t line_read(Line l)
{
    const PortState *p = port_of(l);
    return p == nullptr ? 0 : bit(p->input_data, line_pad(l));
}

uint8_t line_read_latch(Line l)
{
    const PortState *p = port_of(l);
    return p == nullptr ? 0 : bit(p->output_data, line_pad(l));
}

void line_write(Line l, uint8_t level)
{
    PortState *p = port_of(l);
    if (p == nullptr) {
        return;
    }
    set_bit(p->output_data, line_pad(l), level != 0 ? 1 : 0);
    update_port(line_port(l));
}

void line_toggle(Line l)
{
    // Flips the latch, not the pad's level: an open-drain output at 1 that the outside holds low
    // reads 0, and toggling from that reading would write 1 again and change nothing.
    line_write(l, line_read_latch(l) ^ 1u);
}

void port_init(uint8_t port, const PortConfig &config)
{
    if (port >= kPortCount) {
        return;
    }
    PortState &p = chip.ports[port];
    p.output_type = config.output_type;
    p.speed = config.speed;
    p.pull = config.pull;
    p.output_data = config.output_data;
    p.alternate[0] = config.alternate_low;
    p.alternate[1] = config.alternate_high;
    p.mode = config.mode;
    // One pass after all registers are in place, so each pad reports at most one edge of its own
    // for the whole change.
    update_port(port);
}

bool line_event_enable(Line l, uint8_t edges, LineEventCallback callback, void *arg)
{
    if (!line_valid(l) || (edges & EDGE_BOTH) == 0) {
        return false;
    }
    EventChannel &ch = chip.channels[line_pad(l)];
    // The channel goes to the first port that claims it: while pad 3 of one port is enabled, pad 3
    // of another is refused. Enabling the same line again replaces its edges, callback and
    // argument.
    if (ch.enabled && ch.port != line_port(l)) {
        return false;
    }
    ch = EventChannel{true, line_port(l), uint8_t(edges & EDGE_BOTH), callback, arg};
    return true;
}

void line_event_disable(Line l)
{
    if (!line_valid(l)) {
        return;
    }
    EventChannel &ch = chip.channels[line_pad(l)];
    // A disable for another port's pad of the same number must leave the holder's channel alone.
    if (ch.port == line_port(l)) {
        ch = EventChannel{};
    }
}

bool line_event_enabled(Line l)
{
    if (!line_valid(l)) {
        return false;
    }
    const EventChannel &ch = chip.channels[line_pad(l)];
    return ch.enabled && ch.port == line_port(l);
}

namespace host {

void gpio_power_on()
{
    // Clears registers, outside connections, channels and listeners together and reports no edges.
    // Whatever drives pads or listens must be set up again afterwards.
    chip = Chip{};
}

namespace {

void set_outside(Line l, Outside kind, uint8_t level, float volts)
{
    PortState *p = port_of(l);
    if (p == nullptr) {
        return;
    }
    p->pads[line_pad(l)] = Pad{kind, level, volts};
    update_port(line_port(l));
}

}  // namespace

void pin_drive(Line l, uint8_t level)
{
    set_outside(l, Outside::level, level != 0 ? 1 : 0, level != 0 ? kSupplyVolts : 0.0f);
}

void pin_set_voltage(Line l, float volts)
{
    set_outside(l, Outside::voltage, volts >= kSupplyVolts * 0.5f ? 1 : 0, volts);
}

void pin_release(Line l)
{
    set_outside(l, Outside::none, 0, 0.0f);
}

float pin_voltage(Line l)
{
    const PortState *p = port_of(l);
    if (p == nullptr) {
        return 0.0f;
    }
    const Pad &pad = p->pads[line_pad(l)];
    if (pad.outside != Outside::none) {
        // The outside voltage is returned even if the pad is an output driving the other way.
        return pad.outside_volts;
    }
    return field2(p->mode, line_pad(l)) == MODE_OUTPUT && line_read(l) != 0 ? kSupplyVolts : 0.0f;
}

bool add_level_listener(LevelListener listener, void *arg)
{
    for (Listener &slot : chip.listeners) {
        if (slot.fn == nullptr) {
            // The same pair added twice takes two places and is called twice for each edge;
            // removal clears both.
            slot = Listener{listener, arg};
            return true;
        }
    }
    return false;
}

void remove_level_listener(LevelListener listener, void *arg)
{
    for (Listener &slot : chip.listeners) {
        if (slot.fn == listener && slot.arg == arg) {
            slot = Listener{};
        }
    }
}

}  // namespace host

}  // namespace mcu
