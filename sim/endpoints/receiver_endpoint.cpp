/*
 * Turns bytes into timed frames and works out the level of the wire at a given moment, instead of
 * handing bytes over. send() queues frames in start order; level_at() and next_falling_edge()
 * derive levels from that queue, with idle_format_ standing in before its first frame. stream()
 * repeats send() through an event that posts itself again. Queries must move forward in time,
 * since next_falling_edge() discards frames that have ended by its argument.
 */
#include "sim/endpoints/receiver_endpoint.h"

#include <algorithm>

#include "platform/kernel/host/simulation.h"

namespace sim {

namespace {
constexpr uint64_t kKeepNs = 10000000;

template <typename T>
void keep_recent(std::vector<T>& history) {
  // Trimming waits for 131072 entries and leaves 65536, so the cost of the erase is spread over
  // many appends.
  if (history.size() >= 2 * ReceiverEndpoint::kHistory) {
    history.erase(history.begin(), history.end() - ReceiverEndpoint::kHistory);
  }
}
}  // namespace

ReceiverEndpoint::~ReceiverEndpoint() { stop(); }

bool ReceiverEndpoint::Frame::bit_level(uint32_t bit) const {
  if (bit == 0) return false;
  if (bit <= 8) return ((value >> (bit - 1)) & 1u) != 0;
  if (bit == 9 && format.parity != LineFormat::Parity::none) {
    bool odd = false;
    // Each pass clears the lowest set bit and flips odd: 0x07 takes three passes, odd ends true,
    // and even parity sends a 1.
    for (uint8_t v = value; v != 0; v &= uint8_t(v - 1)) odd = !odd;
    return format.parity == LineFormat::Parity::even ? odd : !odd;
  }
  return true;  // stop bits
}

void ReceiverEndpoint::send(const std::vector<uint8_t>& bytes, uint64_t at_us, uint32_t gap_us) {
  const uint64_t now_ns = kernel::host::clock().now() * 1000;
  // Frames long gone, which no UART still samples (one that is not listening leaves them).
  while (!frames_.empty() && frames_.front().end_ns() + kKeepNs < now_ns) {
    idle_format_ = frames_.front().format;
    frames_.pop_front();
  }
  uint64_t start = std::max({at_us * 1000, now_ns, line_free_ns_});
  for (uint8_t b : bytes) {
    Frame f{start, b, format_};
    frames_.push_back(f);
    byte_times_ns_.push_back(start);
    keep_recent(byte_times_ns_);
    // At 115200 baud a 10-bit frame starting at 0 frees the line at 86805 ns. The gap is left out
    // here, so it separates the bytes of one call but not two calls.
    line_free_ns_ = f.end_ns();
    start = line_free_ns_ + uint64_t(gap_us) * 1000;
  }
  if (!bytes.empty()) input_ready();
}

void ReceiverEndpoint::write(const uint8_t* data, size_t n) {
  received_.insert(received_.end(), data, data + n);
  keep_recent(received_);
}

void ReceiverEndpoint::stream(FrameSource source, uint32_t period_us, uint32_t gap_us) {
  stop();
  source_ = std::move(source);
  period_us_ = period_us;
  gap_us_ = gap_us;
  next_period(this);
}

void ReceiverEndpoint::stop() {
  if (event_ != kNoEvent && kernel::host::running()) kernel::host::clock().events().cancel(event_);
  event_ = kNoEvent;
}

void ReceiverEndpoint::next_period(void* p) {
  ReceiverEndpoint& self = *static_cast<ReceiverEndpoint*>(p);
  // Posted before the source runs, so a stop() from inside the source cancels the next period; the
  // frame it returns is still sent.
  self.event_ = kernel::host::clock().post_in(self.period_us_, next_period, &self);
  self.send(self.source_(), 0, self.gap_us_);
}

bool ReceiverEndpoint::level_at(uint64_t t_ns) const {
  // The last frame that starts at or before t.
  auto after = std::upper_bound(frames_.begin(), frames_.end(), t_ns,
                                [](uint64_t t, const Frame& f) { return t < f.start_ns; });
  if (after == frames_.begin()) return wire(true, idle_format_);
  const Frame& f = *(after - 1);
  if (t_ns >= f.end_ns()) return wire(true, f.format);
  // At 115200 baud, 50000 ns into a frame gives 5.76, so bit 5, the fifth data bit.
  const uint32_t bit = uint32_t((t_ns - f.start_ns) * f.format.baud / 1000000000u);
  return wire(f.bit_level(bit), f.format);
}

uint64_t ReceiverEndpoint::next_falling_edge(uint64_t from_ns) {
  while (!frames_.empty() && frames_.front().end_ns() <= from_ns) {
    idle_format_ = frames_.front().format;
    frames_.pop_front();
  }
  // Each bit boundary of each frame, the level before it being the idle (stop) level at
  // the start of a frame.
  for (const Frame& f : frames_) {
    bool before = level_at(f.start_ns == 0 ? 0 : f.start_ns - 1);
    const uint32_t bits = f.format.frame_bits();
    for (uint32_t bit = 0; bit < bits; bit++) {
      const bool after = wire(f.bit_level(bit), f.format);
      const uint64_t t = f.bit_start_ns(bit);
      // A frame under way can have edges before from_ns, which are passed over. On an inverted
      // line the start bit rises, and the fall comes at the first logical 1 after it.
      if (before && !after && t >= from_ns) return t;
      before = after;
    }
  }
  return kNeverNs;
}

void ReceiverEndpoint::board_setting(const LineFormat& setting) {
  const uint64_t now = kernel::host::clock().now();
  if (!settings_.empty() && settings_.back().time_us == now) {
    settings_.back().format = setting;
  } else {
    settings_.push_back(Setting{now, setting});
    keep_recent(settings_);
  }
}

}  // namespace sim
