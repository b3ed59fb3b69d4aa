// The processor's DMA streams: two controllers of eight streams, each stream serving
// one peripheral request at a time, chosen by its channel number. A stream is
// allocated with its interrupt handler, started on a buffer and stops itself when the
// count runs out; stopping it early raises its completion interrupt too, with the
// count of items not transferred left in `remaining`.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu::dma {

constexpr uint8_t kStreamCount = 16;
// The id of no stream; every call ignores it.
constexpr uint8_t kNoStream = 0xFF;

// Stream ids: DMA1 streams 0-7 are 0-7, DMA2 streams 0-7 are 8-15.
constexpr uint8_t stream_id(uint8_t controller, uint8_t stream) {
  return static_cast<uint8_t>((controller - 1) * 8 + stream);
}
constexpr uint8_t controller_of(uint8_t id) { return static_cast<uint8_t>(id / 8 + 1); }
constexpr uint8_t stream_of(uint8_t id) { return static_cast<uint8_t>(id % 8); }

enum class Direction : uint8_t { peripheral_to_memory, memory_to_peripheral };

// Interrupt causes passed to the handler.
constexpr uint32_t kComplete = 1u << 0;
constexpr uint32_t kError = 1u << 1;

using Handler = void (*)(void* arg, uint32_t causes);

struct Transfer {
  uint8_t channel;
  Direction direction;
  void* memory;        // incremented after each byte
  uint16_t count;      // bytes
  bool irq_complete;   // interrupt on completion (and on an early stop)
  bool irq_error;
};

// Claims a stream for its interrupt handler at `irq_priority`. False when the stream
// is already allocated (or is no stream).
bool allocate(uint8_t stream, uint8_t irq_priority, Handler handler, void* arg);
// Gives a stream back, stopping it first.
void release(uint8_t stream);
bool allocated(uint8_t stream);

// Starts a transfer on an allocated, idle stream.
void start(uint8_t stream, const Transfer& transfer);
// Stops the stream; a running transfer then completes with what it has moved.
void stop(uint8_t stream);
bool enabled(uint8_t stream);
// Items of the last transfer not yet moved.
uint16_t remaining(uint8_t stream);
// Clears the stream's interrupt flags: an interrupt not yet taken is dropped.
void clear_flags(uint8_t stream);

}  // namespace mcu::dma
