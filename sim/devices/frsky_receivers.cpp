/*
 * Decodes what the board sends on two serial telemetry protocols and produces the polls and
 * uplinks of the second. The D receiver feeds each written byte straight into a small state
 * machine. The S.Port receiver only gathers bytes in pending_. Its periodic callback first judges
 * them as the answer to the previous poll, then returns the next queued uplink or, with none
 * waiting, the next poll. Good answers are stored with the board's time, and those of frame type
 * 0x32 also feed the MAVlite reassembly.
 */
#include "sim/devices/frsky_receivers.h"

#include "platform/kernel/host/simulation.h"

namespace sim::devices {

namespace {

constexpr uint8_t kDHead = 0x5E;
constexpr uint8_t kDEscape = 0x5D;
constexpr uint8_t kHead = 0x7E;
constexpr uint8_t kDle = 0x7D;
constexpr uint8_t kXor = 0x20;

LineFormat line_at(uint32_t baud) {
  LineFormat f;
  f.baud = baud;
  return f;
}

// The carry is added back after each byte, so the sum never exceeds 0xFF. Bytes 0xFF and 0x02 give
// 0x101, folded to 0x02, and the result is 0xFD.
uint8_t crc_of(const uint8_t* bytes, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    sum = uint16_t(sum + bytes[i]);
    sum = uint16_t((sum & 0xFF) + (sum >> 8));
  }
  return uint8_t(0xFF - sum);
}

}  // namespace

// --- D ---------------------------------------------------------------------------------

FrskyDReceiver::FrskyDReceiver() : ReceiverEndpoint(line_at(9600)) {}

void FrskyDReceiver::write(const uint8_t* data, size_t n) {
  ReceiverEndpoint::write(data, n);
  for (size_t i = 0; i < n; i++) take(data[i]);
}

void FrskyDReceiver::take(uint8_t byte) {
  if (byte == kDHead) {
    // A head inside an escaped frame can only be a new start, so it resynchronises from any state.
    // Only a frame cut after one or two stored bytes counts as an error; repeated heads do not.
    if (in_frame_ && fill_ != 0) errors_++;
    in_frame_ = true;
    fill_ = 0;
    escape_ = false;
    return;
  }
  if (!in_frame_) {
    errors_++;
    return;
  }
  if (escape_) {
    escape_ = false;
    // Only 0x5D 0x3E and 0x5D 0x3D are valid pairs, standing for 0x5E and 0x5D. Any other pair
    // drops the frame, and each byte up to the next head then counts as an error too.
    if (byte != 0x3E && byte != 0x3D) {
      errors_++;
      in_frame_ = false;
      return;
    }
    byte = byte == 0x3E ? kDHead : kDEscape;
  } else if (byte == kDEscape) {
    escape_ = true;
    return;
  }
  frame_[fill_++] = byte;
  if (fill_ == 3) {
    // The value comes low byte first: 0x10 0x34 0x12 is id 0x10 with value 0x1234.
    values_.push_back({kernel::host::clock().now(), frame_[0], uint16_t(frame_[1] | frame_[2] << 8)});
    in_frame_ = false;
    fill_ = 0;
  }
}

bool FrskyDReceiver::last(uint8_t id, uint16_t& value) const {
  // Searches from the newest entry back; value is left untouched when the id is not found.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->id == id) {
      value = it->value;
      return true;
    }
  }
  return false;
}

// --- S.Port ------------------------------------------------------------------------------

SportReceiver::SportReceiver(std::vector<uint8_t> ids) : ReceiverEndpoint(line_at(57600)), ids_(std::move(ids)) {
  stream([this] { return next_period(); }, kPollPeriodUs);
}

std::vector<uint8_t> SportReceiver::frame_bytes(uint8_t frame, uint16_t appid, uint32_t data, bool bad_crc) {
  uint8_t raw[8] = {frame, uint8_t(appid), uint8_t(appid >> 8), uint8_t(data), uint8_t(data >> 8),
                    uint8_t(data >> 16), uint8_t(data >> 24), 0};
  // The CRC covers the unstuffed bytes and is itself stuffed below, so a CRC of 0x7E goes out as
  // 0x7D 0x5E.
  raw[7] = uint8_t(crc_of(raw, 7) + (bad_crc ? 1 : 0));
  std::vector<uint8_t> out;
  for (uint8_t b : raw) {
    if (b == kHead || b == kDle) {
      out.push_back(kDle);
      out.push_back(uint8_t(b ^ kXor));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

void SportReceiver::queue_uplink(uint8_t sensor, uint8_t frame, uint16_t appid, uint32_t data) {
  // Head and sensor id stay outside both the CRC and the stuffing.
  std::vector<uint8_t> bytes = {kHead, sensor};
  const std::vector<uint8_t> body = frame_bytes(frame, appid, data, faults_.bad_crc_next_uplink);
  // Cleared once the body is built, so the fault hits one frame; a duplicate of that frame carries
  // the same bad CRC.
  faults_.bad_crc_next_uplink = false;
  bytes.insert(bytes.end(), body.begin(), body.end());
  uplinks_.push_back(bytes);
  if (faults_.duplicate_next_uplink) {
    faults_.duplicate_next_uplink = false;
    uplinks_.push_back(bytes);
  }
}

std::vector<uint8_t> SportReceiver::next_period() {
  // Must come before polled_ changes, because the answer is recorded under the id that was polled
  // last.
  finish_answer();
  // An uplink takes up a whole period, and next_id_ stays where it is, so no sensor loses its
  // turn.
  if (!uplinks_.empty()) {
    std::vector<uint8_t> bytes = uplinks_.front();
    uplinks_.erase(uplinks_.begin());
    polled_ = 0xFF;  // no answer is due
    return bytes;
  }
  // Also keeps the modulo below from dividing by zero.
  if (ids_.empty()) return {};
  polled_ = ids_[next_id_];
  next_id_ = (next_id_ + 1) % ids_.size();
  polls_++;
  uint8_t id = polled_;
  if (faults_.corrupt_next_poll) {
    faults_.corrupt_next_poll = false;
    id = uint8_t(id ^ 0x5A);
    // The garbled id belongs to no expected sensor, so any reply is counted as bad. next_id_ has
    // already moved on, and the intended sensor waits for the next round.
    polled_ = 0xFF;
  }
  return {kHead, id};
}

void SportReceiver::write(const uint8_t* data, size_t n) {
  ReceiverEndpoint::write(data, n);
  pending_.insert(pending_.end(), data, data + n);
}

// The bytes since the last poll are its answer: one frame, unstuffed and checked.
void SportReceiver::finish_answer() {
  // Silence after a poll is normal and is not counted as a bad answer.
  if (pending_.empty()) return;
  std::vector<uint8_t> raw;
  bool ok = true;
  for (size_t i = 0; i < pending_.size(); i++) {
    uint8_t b = pending_[i];
    if (b == kHead) {
      ok = false;
      break;
    }
    if (b == kDle) {
      if (i + 1 >= pending_.size()) {
        ok = false;
        break;
      }
      b = uint8_t(pending_[++i] ^ kXor);
    }
    raw.push_back(b);
  }
  pending_.clear();
  // The size test comes before the CRC test, which reads raw[7]. Eight bytes are the frame type,
  // two of appid, four of data and the CRC.
  if (!ok || raw.size() != 8 || crc_of(raw.data(), 7) != raw[7] || polled_ == 0xFF) {
    bad_answers_++;
    return;
  }
  answers_.push_back({kernel::host::clock().now(), polled_, raw[0], uint16_t(raw[1] | raw[2] << 8),
                      uint32_t(raw[3]) | uint32_t(raw[4]) << 8 | uint32_t(raw[5]) << 16 | uint32_t(raw[6]) << 24});
  if (raw[0] == 0x32) take_mavlite(answers_.back());
}

namespace {

uint16_t fold(uint16_t sum, uint8_t byte) {
  sum = uint16_t(sum + byte);
  return uint16_t((sum & 0xFF) + (sum >> 8));
}

}  // namespace

// A payload of 3 bytes makes a stream of 5, which fills packet 0 after its sequence number. The
// checksum then opens packet 1, whose remaining four bytes are zero.
std::vector<std::pair<uint16_t, uint32_t>> SportReceiver::mavlite_packets(const Mavlite& msg) {
  std::vector<uint8_t> stream = {uint8_t(msg.payload.size()), msg.msgid};
  stream.insert(stream.end(), msg.payload.begin(), msg.payload.end());
  std::vector<std::pair<uint16_t, uint32_t>> packets;
  uint16_t sum = 0;
  uint8_t bytes[6] = {};
  size_t fill = 0;
  uint8_t seq = 0;
  auto word = [&] {
    return std::pair<uint16_t, uint32_t>{
        uint16_t(bytes[0] | bytes[1] << 8),
        uint32_t(bytes[2]) | uint32_t(bytes[3]) << 8 | uint32_t(bytes[4]) << 16 | uint32_t(bytes[5]) << 24};
  };
  auto start = [&] {
    if (fill == 0) {
      bytes[fill++] = seq;
      sum = fold(sum, seq++);
    }
  };
  auto put = [&](uint8_t b) {
    start();
    bytes[fill++] = b;
    if (fill == 6) {
      packets.push_back(word());
      fill = 0;
      // Zeroed so that a short last packet is padded with zeros and not with bytes of the packet
      // before.
      for (uint8_t& x : bytes) x = 0;
    }
  };
  for (uint8_t b : stream) {
    put(b);
    sum = fold(sum, b);
  }
  start();  // the checksum counts its packet's sequence number
  put(uint8_t(sum));
  if (fill > 0) {
    packets.push_back(word());
  }
  return packets;
}

void SportReceiver::send_mavlite(uint8_t sensor, const Mavlite& msg, int skip) {
  const std::vector<std::pair<uint16_t, uint32_t>> packets = mavlite_packets(msg);
  for (size_t i = 0; i < packets.size(); i++) {
    if (int(i) == skip) continue;
    queue_uplink(sensor, 0x30, packets[i].first, packets[i].second);
  }
}

// The downlink's packets: a sequence number, then the stream's bytes; sequence 0 starts.
void SportReceiver::take_mavlite(const Answer& a) {
  const uint8_t bytes[6] = {uint8_t(a.appid), uint8_t(a.appid >> 8), uint8_t(a.data), uint8_t(a.data >> 8),
                            uint8_t(a.data >> 16), uint8_t(a.data >> 24)};
  // Only the low six bits are the sequence number, but the whole byte enters the checksum.
  const int seq = bytes[0] & 0x3F;
  if (seq == 0) {
    mavlite_stream_.clear();
    mavlite_sum_ = 0;
  } else if (seq != mavlite_next_) {
    // A repeat is ignored without disturbing the message. Any other gap sets mavlite_next_ to -1,
    // which no sequence number matches, so packets are dropped until sequence 0 arrives.
    if (seq == mavlite_next_ - 1) return;  // the same packet again
    mavlite_next_ = -1;
    return;
  }
  mavlite_next_ = seq + 1;
  mavlite_sum_ = fold(mavlite_sum_, bytes[0]);
  for (int i = 1; i < 6; i++) {
    const size_t have = mavlite_stream_.size();
    // With length 3 the stream is complete at 5 bytes, and the byte after it is the checksum,
    // compared before it could be folded into the sum. A mismatch discards the message.
    if (have >= 2 && have == size_t(mavlite_stream_[0]) + 2) {
      if (bytes[i] == uint8_t(mavlite_sum_)) {
        mavlite_received_.push_back({mavlite_stream_[1],
                                     std::vector<uint8_t>(mavlite_stream_.begin() + 2, mavlite_stream_.end())});
      }
      mavlite_next_ = -1;
      return;
    }
    mavlite_stream_.push_back(bytes[i]);
    mavlite_sum_ = fold(mavlite_sum_, bytes[i]);
  }
}

std::vector<SportReceiver::Answer> SportReceiver::answers_of(uint16_t appid) const {
  std::vector<Answer> out;
  for (const Answer& a : answers_) {
    if (a.appid == appid) out.push_back(a);
  }
  return out;
}

}  // namespace sim::devices
