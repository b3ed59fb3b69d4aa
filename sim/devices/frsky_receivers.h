// FrSky receivers on a serial port of the host board: a D receiver at 9600 baud that
// decodes the board's 0x5E value frames with their escapes, and an S.Port receiver at
// 57600 baud that polls sensor ids in turn, checks each answer's stuffing and CRC, and can
// send uplink frames as a transmitter does. Faults: a corrupted poll, an uplink frame with
// a bad CRC, an uplink frame sent twice.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "sim/endpoints/receiver_endpoint.h"

namespace sim::devices {

class FrskyDReceiver : public ReceiverEndpoint {
 public:
  struct Value {
    uint64_t time_us;
    uint8_t id;
    uint16_t value;
  };

  FrskyDReceiver();
  void write(const uint8_t* data, size_t n) override;

  const std::vector<Value>& values() const { return values_; }
  // The last value of `id`; false when none came.
  bool last(uint8_t id, uint16_t& value) const;
  // Bytes that were not part of a well-formed frame.
  uint32_t errors() const { return errors_; }

 private:
  void take(uint8_t byte);

  std::vector<Value> values_;
  uint8_t frame_[3] = {};
  uint8_t fill_ = 0;
  bool in_frame_ = false;
  bool escape_ = false;
  uint32_t errors_ = 0;
};

class SportReceiver : public ReceiverEndpoint {
 public:
  static constexpr uint32_t kPollPeriodUs = 12000;

  // One answer to a poll.
  struct Answer {
    uint64_t time_us;
    uint8_t sensor;  // the physical id polled
    uint8_t frame;
    uint16_t appid;
    uint32_t data;
  };
  // The faults the receiver can play.
  struct Faults {
    bool corrupt_next_poll = false;       // the next poll's id byte is garbled
    bool bad_crc_next_uplink = false;     // the next uplink frame's CRC is off by one
    bool duplicate_next_uplink = false;   // the next uplink frame goes twice
  };

  // Polls `ids` in turn, one every kPollPeriodUs.
  explicit SportReceiver(std::vector<uint8_t> ids);
  void write(const uint8_t* data, size_t n) override;

  const std::vector<Answer>& answers() const { return answers_; }
  std::vector<Answer> answers_of(uint16_t appid) const;
  // Answers that failed their CRC or stuffing.
  uint32_t bad_answers() const { return bad_answers_; }
  uint32_t polls() const { return polls_; }
  Faults& faults() { return faults_; }

  // An uplink frame to send instead of the next poll of `sensor`: sensor, frame,
  // appid, data with the CRC, stuffed.
  void queue_uplink(uint8_t sensor, uint8_t frame, uint16_t appid, uint32_t data);

  // MAVlite as a transmitter speaks it: a message's stream (length, id, payload,
  // checksum) in uplink frames of a sequence number and five bytes each, to `sensor`
  // (frame 0x30); `skip` leaves out that packet (sequence number) of the message.
  struct Mavlite {
    uint8_t msgid;
    std::vector<uint8_t> payload;
  };
  void send_mavlite(uint8_t sensor, const Mavlite& msg, int skip = -1);
  // The messages put together from the downlink's 0x32 answers.
  const std::vector<Mavlite>& mavlite_received() const { return mavlite_received_; }
  // The packets (appid, data) of a message's stream.
  static std::vector<std::pair<uint16_t, uint32_t>> mavlite_packets(const Mavlite& msg);

  // The stuffed bytes of a frame with its CRC, as both sides send them.
  static std::vector<uint8_t> frame_bytes(uint8_t frame, uint16_t appid, uint32_t data, bool bad_crc = false);

 private:
  std::vector<uint8_t> next_period();
  void finish_answer();

  std::vector<uint8_t> ids_;
  size_t next_id_ = 0;
  uint8_t polled_ = 0;
  std::vector<uint8_t> pending_;  // the board's bytes since the last poll
  std::vector<std::vector<uint8_t>> uplinks_;
  void take_mavlite(const Answer& answer);

  std::vector<Answer> answers_;
  std::vector<Mavlite> mavlite_received_;
  std::vector<uint8_t> mavlite_stream_;
  uint16_t mavlite_sum_ = 0;
  int mavlite_next_ = -1;
  uint32_t bad_answers_ = 0;
  uint32_t polls_ = 0;
  Faults faults_;
};

}  // namespace sim::devices
