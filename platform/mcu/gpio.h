// General-purpose I/O: the processor's lines, their modes and levels, the ports'
// start-up configuration, and the edge interrupts of lines.
//
// The processor has nine ports (A to I) of 16 pads each. A line names one pad of one
// port. Every line has a mode word assembled from its port's registers: the mode
// (input, output, alternate function, analog), the output type, the speed, the pull
// resistor and the alternate function number.
//
// Edge interrupts: there is one event channel per pad number, shared by all ports
// (pad 3 of port A and pad 3 of port B cannot both interrupt); the channel is routed
// to one port at a time.
#pragma once

#include <stdint.h>

namespace mcu {

constexpr uint8_t kPortCount = 9;
constexpr uint8_t kPadsPerPort = 16;
enum Port : uint8_t { PORT_A, PORT_B, PORT_C, PORT_D, PORT_E, PORT_F, PORT_G, PORT_H, PORT_I };

// A port and pad packed so that 0 names no line.
using Line = uint16_t;
constexpr Line kNoLine = 0;
constexpr Line line(uint8_t port, uint8_t pad)
{
    return Line(((port + 1u) << 4) | (pad & 15u));
}
constexpr uint8_t line_port(Line l)
{
    return uint8_t((l >> 4) - 1);
}
constexpr uint8_t line_pad(Line l)
{
    return uint8_t(l & 15u);
}
constexpr bool line_valid(Line l)
{
    return l >= 0x10 && (l >> 4) <= kPortCount;
}

// ---------------------------------------------------------------------------------
// Mode word of one line.

constexpr uint32_t MODE_MASK = 3u;
constexpr uint32_t MODE_INPUT = 0u;
constexpr uint32_t MODE_OUTPUT = 1u;
constexpr uint32_t MODE_ALTERNATE = 2u;
constexpr uint32_t MODE_ANALOG = 3u;
constexpr uint32_t MODE_OPEN_DRAIN = 1u << 2;
constexpr uint32_t MODE_SPEED_SHIFT = 3;
constexpr uint32_t MODE_SPEED_MASK = 3u << MODE_SPEED_SHIFT;
constexpr uint32_t MODE_SPEED_HIGH = 2u << MODE_SPEED_SHIFT;
constexpr uint32_t MODE_SPEED_VERY_HIGH = 3u << MODE_SPEED_SHIFT;
constexpr uint32_t MODE_PULL_SHIFT = 5;
constexpr uint32_t MODE_PULL_MASK = 3u << MODE_PULL_SHIFT;
constexpr uint32_t MODE_PULL_UP = 1u << MODE_PULL_SHIFT;
constexpr uint32_t MODE_PULL_DOWN = 2u << MODE_PULL_SHIFT;
constexpr uint32_t MODE_AF_SHIFT = 7;
constexpr uint32_t MODE_AF_MASK = 15u << MODE_AF_SHIFT;
constexpr uint32_t mode_alternate(uint8_t function)
{
    return MODE_ALTERNATE | (uint32_t(function & 15u) << MODE_AF_SHIFT);
}

// Pull selection of `line_set_pull`.
constexpr uint8_t PULL_NONE = 0;
constexpr uint8_t PULL_UP = 1;
constexpr uint8_t PULL_DOWN = 2;

// Writes the whole mode word of a line.
void line_set_mode(Line line, uint32_t mode);
// The mode word as the port's registers hold it.
uint32_t line_read_mode(Line line);
// Changes only the pull field (PULL_NONE, PULL_UP, PULL_DOWN).
void line_set_pull(Line line, uint8_t pull);

// The input level (0 or 1) the pad sees.
uint8_t line_read(Line line);
// The output latch.
uint8_t line_read_latch(Line line);
void line_write(Line line, uint8_t level);
void line_toggle(Line line);

// ---------------------------------------------------------------------------------
// A port's registers as the start-up code loads them (two bits per pad in mode,
// speed and pull; one bit in output type and data; four bits per pad in the
// alternate-function words, pads 0-7 then 8-15).
struct PortConfig {
    uint32_t mode;
    uint32_t output_type;
    uint32_t speed;
    uint32_t pull;
    uint32_t output_data;
    uint32_t alternate_low;
    uint32_t alternate_high;
};

// Loads a port, register by register, mode last, so that a pad that becomes an
// output already holds its level.
void port_init(uint8_t port, const PortConfig &config);

// ---------------------------------------------------------------------------------
// Edge interrupts.

constexpr uint8_t EDGE_NONE = 0;
constexpr uint8_t EDGE_FALLING = 1;
constexpr uint8_t EDGE_RISING = 2;
constexpr uint8_t EDGE_BOTH = 3;

// Called in interrupt context on each selected edge of the line.
using LineEventCallback = void (*)(void *arg);

// Routes the pad's event channel to this line and enables it for `edges`; false
// when `edges` selects no edge or when the channel already serves a line of
// another port.
bool line_event_enable(Line line, uint8_t edges, LineEventCallback callback, void *arg);
// Disables the line's event; nothing when the channel serves another line. Allowed
// from the line's own callback.
void line_event_disable(Line line);
bool line_event_enabled(Line line);

}  // namespace mcu
