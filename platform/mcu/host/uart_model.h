// The host model of the USARTs: each unit's line is attached to an endpoint (or to
// nothing), and bytes cross it at the configured speed and frame (start bit, 8 data
// bits, parity, 1 or 2 stop bits). The kernel serial driver's queues, the DMA
// requests, the idle-line detection, half duplex (the unit hears its own output) and
// the CTS wait of hardware flow control are modelled; RTS and CTS are plain pins the
// other side can see and drive. An endpoint that drives the line itself
// (sim/endpoints/serial_line.h) is sampled bit by bit at the unit's own setting.
#pragma once

#include <stdint.h>

#include "platform/mcu/uart.h"
#include "sim/endpoints/endpoint.h"

namespace mcu::host {

// Attaches the line of `unit` to `endpoint` (null: nothing is attached; output is
// lost and nothing arrives). The endpoint must outlive the attachment.
void uart_attach(uint8_t unit, sim::Endpoint* endpoint);

// Line time of one frame under `config`, in nanoseconds.
uint64_t uart_frame_ns(const uart::Config& config);

// The other side's drive of the CTS pin: high (the default) tells the unit to wait.
void uart_set_cts(uint8_t unit, bool high);

// The next byte received on `unit` arrives with a parity error.
void uart_inject_parity_error(uint8_t unit);

struct UartPinState {
  uart::PinMode mode;
  uart::Pull pull;
  bool level;
};
UartPinState uart_pin(uint8_t unit, uart::Pin pin);

// Bytes received with nowhere to go (queue full, receiver off, no DMA stream).
uint32_t uart_overruns(uint8_t unit);
// Bytes received from a line endpoint with a low stop bit, and bytes received with a
// parity error while parity is checked.
uint32_t uart_framing_errors(uint8_t unit);
uint32_t uart_parity_errors(uint8_t unit);

// Every unit stopped and detached, as after a reset.
void uart_reset();

}  // namespace mcu::host
