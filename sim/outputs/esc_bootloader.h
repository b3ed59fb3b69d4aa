// An ESC's bootloader on a motor wire, as the ESC passthrough reaches it: a
// half-duplex 8N1 line that the board drives with timer pulse trains and the
// bootloader answers on by driving the pad between the board's bytes.
//
// It answers the boot-init sequence (twelve 00, 0D, "BLHeli", F4, 7D) with its
// 8-byte identity ("471", version, signature high and low, mode, ack 30) and, once
// connected, the commands that carry a CRC-16/ARC (low byte first): set address
// (FF 00 hi lo), read (03 or 07, count; 0 = 256) with data, CRC and ack, keep-alive
// (FD 00) with C1, and run (00 00), which leaves the bootloader. A command with a
// bad CRC is answered with C2.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/outputs/output_probes.h"

namespace sim::outputs {

class EscBootloader : public SerialPeer {
 public:
  EscBootloader(OutputProbes& probes, int output, uint32_t baud, uint16_t signature = 0xE8B1,
                uint8_t version = 0x69);
  ~EscBootloader();
  EscBootloader(const EscBootloader&) = delete;
  EscBootloader& operator=(const EscBootloader&) = delete;

  void byte_received(uint8_t byte, uint64_t time_us) override;

  // The bootloader's memory, read by the read commands.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0xFF);
  // Time from the end of a request to the answer's first start bit.
  uint32_t turnaround_us = 200;

  bool connected() const { return connected_; }
  uint16_t address() const { return address_; }
  const std::vector<uint8_t>& received() const { return received_; }

  static uint16_t crc16_arc(const uint8_t* data, size_t length);

 private:
  void handle_command();
  void answer(const std::vector<uint8_t>& bytes);
  static void step_due(void* self);

  int output_;
  uint32_t bit_us_;
  uint16_t signature_;
  uint8_t version_;
  bool connected_ = false;
  uint16_t address_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> received_;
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
