// The board's serial ports and shared DMA streams, from the board definition: one row
// per port in serial(n) order, with its hardware, DMA streams and lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include "board/hwdef.h"
#include "platform/mcu/dma.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

struct SerialDef {
    enum class Kind : uint8_t { none, usb, usart };
    Kind kind;
    uint8_t hw_number;        // USART number, or the USB controller's (OTG1)
    uint8_t rx_dma_stream;    // mcu::dma::kNoStream when none
    uint8_t rx_dma_channel;
    uint8_t tx_dma_stream;
    uint8_t tx_dma_channel;
    bool has_rts;             // RTS and CTS lines for flow control (none on this board)
    bool has_cts;
    bool has_rx_inverter;     // inverter pins (none on this board)
    bool has_tx_inverter;
    mcu::Line tx_line;        // as the board wires them; 0 when none
    mcu::Line rx_line;
};

constexpr uint8_t NUM_SERIAL_PORTS = hwdef::SERIAL_PORT_COUNT;

constexpr SerialDef serial_def(const hwdef::SerialPort &p)
{
    return SerialDef{p.usb ? SerialDef::Kind::usb : SerialDef::Kind::usart,
                     p.hw_number,
                     p.rx_dma_stream,
                     p.rx_dma_channel,
                     p.tx_dma_stream,
                     p.tx_dma_channel,
                     false,
                     false,
                     false,
                     false,
                     p.tx_line,
                     p.rx_line};
}

template <size_t... I>
constexpr std::array<SerialDef, sizeof...(I)> serial_defs(std::index_sequence<I...>)
{
    return {{serial_def(hwdef::SERIAL_PORTS[I])...}};
}

constexpr std::array<SerialDef, NUM_SERIAL_PORTS> BOARD_SERIAL_PORTS =
    serial_defs(std::make_index_sequence<NUM_SERIAL_PORTS>());

// Streams with more than one user on this board.
inline constexpr const auto &SHARED_DMA_STREAMS = hwdef::SHARED_DMA_STREAMS;

}  // namespace ChibiOS
