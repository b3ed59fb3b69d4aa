// The board's serial ports and shared DMA streams, from the board definition: one row
// per port in serial(n) order, with its hardware, DMA streams and lines.
#pragma once

#include <stdint.h>

#include "platform/mcu/dma.h"

namespace ChibiOS {

struct SerialDef {
    enum class Kind : uint8_t { none, usb, usart };
    Kind kind;
    uint8_t hw_number;        // USART number, or the USB controller's (OTG1)
    uint8_t rx_dma_stream;    // mcu::dma::kNoStream when none
    uint8_t rx_dma_channel;
    uint8_t tx_dma_stream;
    uint8_t tx_dma_channel;
    bool has_rts;             // RTS and CTS lines for flow control
    bool has_cts;
    bool has_rx_inverter;     // inverter pins (none on this board)
    bool has_tx_inverter;
    const char *tx_pin;       // for information only
    const char *rx_pin;
};

constexpr uint8_t NUM_SERIAL_PORTS = 4;

constexpr SerialDef BOARD_SERIAL_PORTS[NUM_SERIAL_PORTS] = {
    {SerialDef::Kind::usb, 1, mcu::dma::kNoStream, 0, mcu::dma::kNoStream, 0, false, false, false, false, "-", "-"},
    {SerialDef::Kind::usart, 6, mcu::dma::kNoStream, 0, mcu::dma::stream_id(2, 6), 5, false, false, false, false,
     "PC6", "PC7"},
    {SerialDef::Kind::usart, 3, mcu::dma::stream_id(1, 1), 4, mcu::dma::stream_id(1, 4), 7, false, false, false,
     false, "PB10", "PB11"},
    {SerialDef::Kind::usart, 1, mcu::dma::stream_id(2, 2), 4, mcu::dma::stream_id(2, 7), 4, false, false, false,
     false, "PA9", "PA10"},
};

// Streams with more than one user on this board (DMA1 streams 3, 4 and 7).
constexpr uint8_t SHARED_DMA_STREAMS[] = {mcu::dma::stream_id(1, 3), mcu::dma::stream_id(1, 4),
                                          mcu::dma::stream_id(1, 7)};

}  // namespace ChibiOS
