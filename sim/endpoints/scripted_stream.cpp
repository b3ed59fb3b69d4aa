/*
 * Plays bytes into a port model at set simulated times and records its output with the time of
 * each byte. Each feed_at() makes a Chunk whose event runs deliver(), which moves the bytes to
 * arrived_ and then calls the listener, so a read() made from there finds them. The loopback's
 * write() does the same at once.
 */
#include "sim/endpoints/scripted_stream.h"

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace sim {

namespace {
size_t take(std::deque<uint8_t>& from, uint8_t* data, size_t n) {
  size_t count = 0;
  while (count < n && !from.empty()) {
    data[count++] = from.front();
    from.pop_front();
  }
  return count;
}
}  // namespace

ScriptedStream::~ScriptedStream() {
  if (!kernel::host::running()) return;
  // Each pending event carries a pointer into scheduled_, which is about to be destroyed.
  for (Chunk& c : scheduled_) kernel::host::clock().events().cancel(c.event);
}

void ScriptedStream::feed_at(uint64_t time_us, const uint8_t* data, size_t n) {
  Clock& clock = kernel::host::clock();
  scheduled_.push_back(Chunk{this, kNoEvent, std::vector<uint8_t>(data, data + n)});
  // The event holds this address until it fires, which relies on std::list leaving its elements in
  // place as others come and go.
  Chunk& chunk = scheduled_.back();
  chunk.event = clock.events().post(time_us < clock.now() ? clock.now() : time_us, deliver, &chunk);
}

void ScriptedStream::feed_at(uint64_t time_us, const std::string& text) {
  feed_at(time_us, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void ScriptedStream::deliver(void* p) {
  Chunk* chunk = static_cast<Chunk*>(p);
  ScriptedStream* self = chunk->owner;
  self->arrived_.insert(self->arrived_.end(), chunk->bytes.begin(), chunk->bytes.end());
  for (auto it = self->scheduled_.begin(); it != self->scheduled_.end(); ++it) {
    if (&*it == chunk) {
      // This destroys the chunk, which is why owner was read beforehand.
      self->scheduled_.erase(it);
      break;
    }
  }
  self->input_ready();
}

void ScriptedStream::clear_sent() {
  sent_.clear();
  sent_times_.clear();
}

size_t ScriptedStream::read(uint8_t* data, size_t n) { return take(arrived_, data, n); }

void ScriptedStream::write(const uint8_t* data, size_t n) {
  const uint64_t now = kernel::host::clock().now();
  for (size_t i = 0; i < n; i++) {
    sent_.push_back(data[i]);
    sent_times_.push_back(now);
  }
}

size_t LoopbackEndpoint::read(uint8_t* data, size_t n) { return take(pending_, data, n); }

void LoopbackEndpoint::write(const uint8_t* data, size_t n) {
  pending_.insert(pending_.end(), data, data + n);
  looped_.insert(looped_.end(), data, data + n);
  looped_times_.insert(looped_times_.end(), n, kernel::host::clock().now());
  input_ready();
}

}  // namespace sim
