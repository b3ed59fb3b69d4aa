// An ESC's bootloader on a motor wire, as the ESC passthrough reaches it: a
// half-duplex 8N1 line that the board drives with timer pulse trains and the
// bootloader answers on by driving the pad between the board's bytes.
//
// It answers the boot-init sequence (twelve 00, 0D, "BLHeli", F4, 7D) with its
// 8-byte identity ("471", version, signature high and low, 06, ack 30) and, once
// connected, the commands that carry a CRC-16/ARC (low byte first):
// - set address FF 00 hi lo (ack 30); keep-alive FD 00 (C1); run 00 00 (leaves the
//   bootloader, no answer);
// - flash read 03 or 07 and EEPROM read 04, count (0 = 256): data, CRC, ack 30;
// - page erase 02 01 (the page of the address, ack 30);
// - set buffer FE 00 len-hi len-lo, unanswered, then the buffer with its CRC (ack 30);
//   then flash write 01 01 or EEPROM write 05 01 of the buffer at the address (ack
//   30), or verify 04 01 against flash (30 when equal, C0 when not).
// A command with a bad CRC is answered with C2, an unknown one with C1.
//
// The signature tells the interface: E8B1 and the other SiLabs ones, 9307 and the
// other Atmel ones, or xx06 for ARM, whose pages are 1024 bytes (512 otherwise).
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/outputs/output_probes.h"

namespace sim::outputs {

class EscBootloader : public SerialPeer {
 public:
  // Signatures of the three interface modes.
  static constexpr uint16_t kSiLabs = 0xE8B1;
  static constexpr uint16_t kAtmel = 0x9307;
  static constexpr uint16_t kArm = 0x1F06;

  enum class Fault : uint8_t {
    none,
    silence,    // answers nothing
    wrong_ack,  // every ack byte is C5
    bad_crc,    // read answers carry a wrong CRC
    late,       // every answer comes late_us after the request
  };

  EscBootloader(OutputProbes& probes, int output, uint32_t baud, uint16_t signature = kSiLabs,
                uint8_t version = 0x69);
  ~EscBootloader();
  EscBootloader(const EscBootloader&) = delete;
  EscBootloader& operator=(const EscBootloader&) = delete;

  void byte_received(uint8_t byte, uint64_t time_us) override;

  // The bootloader's memories.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0xFF);
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x200, 0xFF);
  // Time from the end of a request to the answer's first start bit.
  uint32_t turnaround_us = 200;
  Fault fault = Fault::none;
  uint32_t late_us = 20000;

  bool connected() const { return connected_; }
  uint16_t address() const { return address_; }
  const std::vector<uint8_t>& received() const { return received_; }
  // Commands taken with a good CRC, by their first byte, in order.
  const std::vector<uint8_t>& commands() const { return commands_; }
  uint32_t page_size() const { return (signature_ & 0xFF) == 0x06 ? 1024 : 512; }

  static uint16_t crc16_arc(const uint8_t* data, size_t length);

 private:
  void handle_command();
  void take_buffer();
  void answer(std::vector<uint8_t> bytes);
  uint8_t ack(uint8_t value) const { return fault == Fault::wrong_ack ? 0xC5 : value; }
  std::vector<uint8_t> read_reply(const std::vector<uint8_t>& source, size_t count);
  static void step_due(void* self);

  int output_;
  uint32_t bit_us_;
  uint16_t signature_;
  uint8_t version_;
  bool connected_ = false;
  uint16_t address_ = 0;
  // Bytes of the buffer announced by set buffer still to come (with its CRC), and the
  // buffer once whole.
  size_t buffer_expected_ = 0;
  std::vector<uint8_t> buffer_;
  bool have_buffer_ = false;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> received_;
  std::vector<uint8_t> commands_;
  // The answer being played: (time, level); level 2 lets the pad go.
  struct Step {
    uint64_t time_us;
    uint8_t level;
  };
  std::vector<Step> steps_;
  size_t next_step_ = 0;
  EventId event_ = kNoEvent;
};

}  // namespace sim::outputs
