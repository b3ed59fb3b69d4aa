/*
 * Simulates the DMA streams: firmware allocates a stream and starts a transfer, and peripheral
 * models then move its bytes one at a time with dma_put and dma_take. Starting a transfer notifies
 * the listener registered for its request, which the stream and channel determine through a fixed
 * map. A transfer ends when its count runs out, when it is stopped or when a failure was ordered,
 * and the handler is called later from the simulated clock's event queue. All of this shares one
 * static table of streams, and a stream must be allocated before it is started.
 */
#include "platform/mcu/host/dma_model.h"

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace mcu {

namespace {

// While a transfer runs, moved is the index of the next byte in memory and moved plus remaining
// equals the transfer's count.
struct Stream {
  bool allocated = false;
  dma::Handler handler = nullptr;
  void* arg = nullptr;
  bool enabled = false;
  dma::Transfer transfer{};
  uint16_t moved = 0;
  uint16_t remaining = 0;
  uint32_t flags = 0;       // interrupt causes not yet cleared
  bool irq_posted = false;
  bool fail_next = false;
};

struct Listener {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

// Sizes the listener table, which is indexed by request, so spi2_tx has to stay the highest value
// of the enumeration.
constexpr int kRequests = static_cast<int>(host::DmaRequest::spi2_tx) + 1;

Stream streams[dma::kStreamCount];
Listener listeners[kRequests];

// The chip's request map for the streams this board uses: (stream id, channel).
struct RequestMap {
  uint8_t stream;
  uint8_t channel;
  host::DmaRequest request;
};
constexpr RequestMap kRequestMap[] = {
    {dma::stream_id(1, 1), 4, host::DmaRequest::usart3_rx},
    {dma::stream_id(1, 3), 4, host::DmaRequest::usart3_tx},
    {dma::stream_id(1, 4), 7, host::DmaRequest::usart3_tx},
    {dma::stream_id(1, 3), 0, host::DmaRequest::spi2_rx},
    {dma::stream_id(1, 4), 0, host::DmaRequest::spi2_tx},
    {dma::stream_id(2, 2), 4, host::DmaRequest::usart1_rx},
    {dma::stream_id(2, 5), 4, host::DmaRequest::usart1_rx},
    {dma::stream_id(2, 7), 4, host::DmaRequest::usart1_tx},
    {dma::stream_id(2, 1), 5, host::DmaRequest::usart6_rx},
    {dma::stream_id(2, 2), 5, host::DmaRequest::usart6_rx},
    {dma::stream_id(2, 6), 5, host::DmaRequest::usart6_tx},
    {dma::stream_id(2, 7), 5, host::DmaRequest::usart6_tx},
};

bool valid(uint8_t id) { return id < dma::kStreamCount; }

void fire(void* p) {
  Stream& s = *static_cast<Stream*>(p);
  // Cleared before the handler runs, so that causes raised inside it post a new event. If the
  // flags were cleared or the stream released meanwhile, the handler is not called.
  s.irq_posted = false;
  if (s.flags != 0 && s.handler != nullptr) s.handler(s.arg, s.flags);
}

// Raises interrupt causes; the handler runs in interrupt context as soon as allowed.
void raise(Stream& s, uint32_t causes) {
  s.flags |= causes;
  // Causes raised before the pending event runs are merged into its single call.
  if (s.irq_posted) return;
  s.irq_posted = true;
  kernel::host::clock().post_in(0, fire, &s);
}

// The stream is disabled even when no interrupt is wanted; in that case no flag is set either, and
// enabled() is the way to see the end.
void finish(Stream& s, uint32_t causes) {
  s.enabled = false;
  const bool wanted = ((causes & dma::kComplete) != 0 && s.transfer.irq_complete) ||
                      ((causes & dma::kError) != 0 && s.transfer.irq_error);
  if (wanted) raise(s, causes);
}

}  // namespace

namespace dma {

bool allocate(uint8_t id, uint8_t, Handler handler, void* arg) {
  if (!valid(id) || streams[id].allocated) return false;
  // Starts from a blank stream, which also drops a failure ordered earlier: dma_fail_next has to
  // follow the allocation.
  streams[id] = Stream{};
  streams[id].allocated = true;
  streams[id].handler = handler;
  streams[id].arg = arg;
  return true;
}

void release(uint8_t id) {
  if (!valid(id)) return;
  streams[id] = Stream{};
}

bool allocated(uint8_t id) { return valid(id) && streams[id].allocated; }

void start(uint8_t id, const Transfer& transfer) {
  if (!valid(id)) return;
  Stream& s = streams[id];
  if (!s.allocated) kernel::halt("DMA stream started without allocation");
  if (s.enabled) kernel::halt("DMA stream started while running");
  s.transfer = transfer;
  s.moved = 0;
  s.remaining = transfer.count;
  s.enabled = true;
  // An ordered failure is used up by one start. It moves no byte, and the listener is not told of
  // the transfer.
  if (s.fail_next) {
    s.fail_next = false;
    finish(s, kError);
    return;
  }
  const host::DmaRequest request = host::dma_request_of(id, transfer.channel);
  const Listener& l = listeners[static_cast<int>(request)];
  // Called last, when the stream is fully set up, because the listener may move bytes at once.
  if (l.fn != nullptr) l.fn(l.arg);
}

// Stopping early is reported as completion, with remaining left as it was: 10 bytes into a
// transfer of 64 it reads 54, from which the handler gets the length received.
void stop(uint8_t id) {
  if (!valid(id) || !streams[id].enabled) return;
  finish(streams[id], kComplete);
}

bool enabled(uint8_t id) { return valid(id) && streams[id].enabled; }
uint16_t remaining(uint8_t id) { return valid(id) ? streams[id].remaining : 0; }

void clear_flags(uint8_t id) {
  if (valid(id)) streams[id].flags = 0;
}

}  // namespace dma

namespace host {

DmaRequest dma_request_of(uint8_t stream, uint8_t channel) {
  for (const RequestMap& m : kRequestMap) {
    if (m.stream == stream && m.channel == channel) return m.request;
  }
  return DmaRequest::none;
}

// Only running streams count, since the channel is known from the transfer. If two serve the
// request, the lower id wins.
uint8_t dma_stream_for(DmaRequest request) {
  for (uint8_t id = 0; id < dma::kStreamCount; id++) {
    const Stream& s = streams[id];
    if (s.enabled && dma_request_of(id, s.transfer.channel) == request) return id;
  }
  return dma::kNoStream;
}

bool dma_put(uint8_t id, uint8_t byte) {
  if (!dma::enabled(id)) return false;
  Stream& s = streams[id];
  static_cast<uint8_t*>(s.transfer.memory)[s.moved++] = byte;
  // The last byte finishes the transfer, so the next call returns false until the stream is
  // started again.
  if (--s.remaining == 0) finish(s, dma::kComplete);
  return true;
}

bool dma_take(uint8_t id, uint8_t* byte) {
  if (!dma::enabled(id) || streams[id].remaining == 0) return false;
  Stream& s = streams[id];
  *byte = static_cast<const uint8_t*>(s.transfer.memory)[s.moved++];
  if (--s.remaining == 0) finish(s, dma::kComplete);
  return true;
}

void dma_on_start(DmaRequest request, void (*fn)(void*), void* arg) {
  // One listener per request: a new one replaces the old, and a null function removes it.
  listeners[static_cast<int>(request)] = Listener{fn, arg};
}

void dma_fail_next(uint8_t stream) {
  if (valid(stream)) streams[stream].fail_next = true;
}

void dma_reset() {
  // The listeners stay registered. An event still in the queue finds no flags and calls nothing.
  for (Stream& s : streams) s = Stream{};
}

}  // namespace host

}  // namespace mcu
