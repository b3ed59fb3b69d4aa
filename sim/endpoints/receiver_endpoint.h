// A receiver on a UART's pins, for tests: it sends bytes at its own line format (baud,
// parity, stop bits, polarity), each byte's frame starting at a known time, and keeps
// every line setting the board applies to the UART. It drives the wire itself, so a
// UART set otherwise hears what the wire gives (sim/endpoints/serial_line.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/endpoints/endpoint.h"
#include "sim/endpoints/serial_line.h"

namespace sim {

class ReceiverEndpoint : public Endpoint, public SerialLine {
 public:
  // A line setting the board applied, at its simulated time (the last of one instant).
  struct Setting {
    uint64_t time_us;
    LineFormat format;
  };
  // The next frame of a streaming receiver; an empty one is a silent period.
  using FrameSource = std::function<std::vector<uint8_t>()>;

  explicit ReceiverEndpoint(const LineFormat& format) : format_(format), idle_format_(format) {}
  ~ReceiverEndpoint() override;
  ReceiverEndpoint(const ReceiverEndpoint&) = delete;
  ReceiverEndpoint& operator=(const ReceiverEndpoint&) = delete;

  const LineFormat& format() const { return format_; }
  // The format of the bytes sent from now on.
  void set_format(const LineFormat& format) { format_ = format; }

  // Sends `bytes`, the first frame starting at `at_us` (now, if earlier) or when the
  // line is free, `gap_us` of idle line between two frames.
  void send(const std::vector<uint8_t>& bytes, uint64_t at_us = 0, uint32_t gap_us = 0);
  // From now on, one frame from `source` at the start of every `period_us`.
  void stream(FrameSource source, uint32_t period_us, uint32_t gap_us = 0);
  void stop();

  // The histories below keep at least this many of their latest entries, oldest first:
  // past twice as many the older half goes, so that a model on a board that runs for
  // days holds bounded memory.
  static constexpr size_t kHistory = 1 << 16;

  // The start time (ns) of each byte sent, in order.
  const std::vector<uint64_t>& byte_times_ns() const { return byte_times_ns_; }
  const std::vector<Setting>& settings() const { return settings_; }
  // What the board sent.
  const std::vector<uint8_t>& received() const { return received_; }

  // Endpoint: no bytes pass as such, the line carries them.
  size_t read(uint8_t*, size_t) override { return 0; }
  size_t available() override { return 0; }
  void write(const uint8_t* data, size_t n) override;
  SerialLine* line() override { return this; }

  // SerialLine.
  bool level_at(uint64_t t_ns) const override;
  uint64_t next_falling_edge(uint64_t from_ns) override;
  void board_setting(const LineFormat& setting) override;

 private:
  struct Frame {
    uint64_t start_ns;
    uint8_t value;
    LineFormat format;
    uint64_t bit_start_ns(uint32_t bit) const { return start_ns + uint64_t(bit) * 1000000000u / format.baud; }
    uint64_t end_ns() const { return bit_start_ns(format.frame_bits()); }
    // The logical level of bit `bit` of the frame (0 start, 1-8 data, parity, stop).
    bool bit_level(uint32_t bit) const;
  };
  static void next_period(void* self);
  bool wire(bool logical, const LineFormat& format) const { return logical != format.inverted; }

  LineFormat format_;
  LineFormat idle_format_;  // the format of the last frame gone, for the idle line after it
  std::deque<Frame> frames_;
  uint64_t line_free_ns_ = 0;
  std::vector<uint64_t> byte_times_ns_;
  std::vector<Setting> settings_;
  std::vector<uint8_t> received_;
  FrameSource source_;
  uint32_t period_us_ = 0;
  uint32_t gap_us_ = 0;
  EventId event_ = kNoEvent;
};

}  // namespace sim
