// A serial line whose levels are known in time: an endpoint that is a real device on a
// UART's pins offers one, and the UART model then samples the wire at its own setting
// (speed, word length, parity) instead of taking whole bytes. What a UART set unlike the
// device hears is what the wire gives: wrong bytes, framing and parity errors.
#pragma once

#include <stdint.h>

namespace sim {

constexpr uint64_t kNeverNs = UINT64_MAX;

// How bytes are framed on a line: a start bit, 8 data bits (least significant first), an
// optional parity bit and 1 or 2 stop bits. An inverted line idles low.
struct LineFormat {
  enum class Parity : uint8_t { none, even, odd };

  uint32_t baud = 115200;
  Parity parity = Parity::none;
  uint8_t stop_bits = 1;
  bool inverted = false;

  uint32_t frame_bits() const { return 1 + 8 + (parity != Parity::none ? 1 : 0) + stop_bits; }
  bool operator==(const LineFormat& o) const {
    return baud == o.baud && parity == o.parity && stop_bits == o.stop_bits && inverted == o.inverted;
  }
  bool operator!=(const LineFormat& o) const { return !(*this == o); }
};

class SerialLine {
 public:
  // The wire's level (true: high) at `t_ns` on the simulated clock, for times from the
  // last `next_falling_edge` query on.
  virtual bool level_at(uint64_t t_ns) const = 0;
  // The first change of the wire from high to low at or after `from_ns`; kNeverNs while
  // none is scheduled (the endpoint's input-ready call tells of new ones). Times before
  // `from_ns` are not asked for again.
  virtual uint64_t next_falling_edge(uint64_t from_ns) = 0;
  // The UART on the other end now runs at `setting` (polarity: what reaches the UART).
  virtual void board_setting(const LineFormat& setting) = 0;

 protected:
  ~SerialLine() = default;
};

}  // namespace sim
