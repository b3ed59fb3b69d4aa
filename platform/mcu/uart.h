// The processor's USARTs with the kernel's serial driver on top: a unit is started
// with a speed and its three control words, bytes pass through the driver's input and
// output queues (or by DMA, when the control words ask for it), and line events
// (parity error, idle line, output empty, transmission end) reach the owner's
// callback in interrupt context.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu::uart {

// The units are named by their hardware number: 1 to 6.
constexpr uint8_t kUnitCount = 6;
// Size of each of the driver's queues.
constexpr size_t kQueueSize = 256;

// First control word.
constexpr uint32_t CR1_UE = 1u << 13;      // unit enabled
constexpr uint32_t CR1_M = 1u << 12;       // 9-bit word (8 data bits and parity)
constexpr uint32_t CR1_PCE = 1u << 10;     // parity on
constexpr uint32_t CR1_PS = 1u << 9;       // odd parity
constexpr uint32_t CR1_PEIE = 1u << 8;     // parity-error interrupt
constexpr uint32_t CR1_TXEIE = 1u << 7;    // output-empty interrupt
constexpr uint32_t CR1_TCIE = 1u << 6;     // transmission-end interrupt
constexpr uint32_t CR1_RXNEIE = 1u << 5;   // per-byte receive interrupt (into the input queue)
constexpr uint32_t CR1_IDLEIE = 1u << 4;   // idle-line interrupt
constexpr uint32_t CR1_TE = 1u << 3;       // transmitter on
constexpr uint32_t CR1_RE = 1u << 2;       // receiver on
// Second control word.
constexpr uint32_t CR2_STOP_MASK = 3u << 12;
constexpr uint32_t CR2_STOP1 = 0u << 12;
constexpr uint32_t CR2_STOP2 = 2u << 12;
// Third control word.
constexpr uint32_t CR3_CTSE = 1u << 9;     // the transmitter waits for CTS
constexpr uint32_t CR3_RTSE = 1u << 8;     // RTS driven by the receiver
constexpr uint32_t CR3_DMAT = 1u << 7;     // transmit by DMA
constexpr uint32_t CR3_DMAR = 1u << 6;     // receive by DMA
constexpr uint32_t CR3_HDSEL = 1u << 3;    // half duplex on the TX pin

struct Config {
  uint32_t speed;  // baud
  uint32_t cr1;
  uint32_t cr2;
  uint32_t cr3;
  // Transmits in write() by waiting for each byte's empty data register, for a machine
  // whose USART raises no transmit interrupt (the emulator's).
  bool polled_tx = false;
};

// Line events.
constexpr uint32_t EVENT_PARITY = 1u << 0;
constexpr uint32_t EVENT_IDLE = 1u << 4;
constexpr uint32_t EVENT_TX_END = 1u << 6;
constexpr uint32_t EVENT_TX_EMPTY = 1u << 7;

using LineEventHandler = void (*)(void* arg, uint32_t events);

// Starts (or restarts with a new configuration) the unit. The driver adds the
// receiver, transmitter, per-byte receive interrupt and unit-enable bits; the queues
// keep what they hold.
void start(uint8_t unit, const Config& config, LineEventHandler handler, void* arg);
// Stops the unit and empties the queues.
void stop(uint8_t unit);
bool started(uint8_t unit);

// The running control words, and a rewrite of them in place.
Config running_config(uint8_t unit);
void write_control(uint8_t unit, uint32_t cr1, uint32_t cr2, uint32_t cr3);

// Never wait: the bytes taken from the input queue, the bytes put in the output queue.
size_t read(uint8_t unit, uint8_t* data, size_t n);
size_t write(uint8_t unit, const uint8_t* data, size_t n);
size_t output_pending(uint8_t unit);

// Clears the idle-line flag (the event comes again only after the next byte).
void clear_idle(uint8_t unit);

// The unit's pins.
enum class Pin : uint8_t { tx, rx, rts, cts };
enum class PinMode : uint8_t { alternate, input, output };
enum class Pull : uint8_t { none, up, down };
void set_pin(uint8_t unit, Pin pin, PinMode mode, Pull pull);
// A pin in output mode is driven to `high`; a pin's level is read in any mode.
void write_pin(uint8_t unit, Pin pin, bool high);
bool read_pin(uint8_t unit, Pin pin);

}  // namespace mcu::uart
