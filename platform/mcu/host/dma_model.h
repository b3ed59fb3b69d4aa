// The host model of the DMA streams, as the peripheral models see them: which stream
// serves a peripheral's request, and the byte-by-byte moves a peripheral makes.
#pragma once

#include <stdint.h>

#include "platform/mcu/dma.h"

namespace mcu::host {

// The peripheral requests the board's streams serve.
enum class DmaRequest : uint8_t {
  none,
  usart1_rx,
  usart1_tx,
  usart3_rx,
  usart3_tx,
  usart6_rx,
  usart6_tx,
  spi2_rx,
  spi2_tx,
};

// The request `stream` serves on `channel` (the chip's fixed request map).
DmaRequest dma_request_of(uint8_t stream, uint8_t channel);
// The running stream serving `request`; dma::kNoStream when none.
uint8_t dma_stream_for(DmaRequest request);

// A peripheral moves one byte into memory, or takes the next byte from memory. False
// when the stream does not run. The stream completes when its count runs out.
bool dma_put(uint8_t stream, uint8_t byte);
bool dma_take(uint8_t stream, uint8_t* byte);

// `fn(arg)` runs whenever a stream starts serving `request` (the peripheral then
// begins to move bytes).
void dma_on_start(DmaRequest request, void (*fn)(void*), void* arg);

// Makes the next transfer on `stream` end with a transfer error.
void dma_fail_next(uint8_t stream);

// Every stream free and idle, as after a reset.
void dma_reset();

}  // namespace mcu::host
