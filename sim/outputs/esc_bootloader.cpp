/*
 * Plays the ESC's side of the line as a state machine fed one byte at a time. byte_received
 * collects bytes until they make the boot-init sequence, and after that whole commands or an
 * announced buffer. The handlers share the address, the buffer and the two memories: a write takes
 * the buffer sent before it to the address last set. answer() turns reply bytes into timed pin
 * levels, which step_due plays from the simulation's event queue.
 */
#include "sim/outputs/esc_bootloader.h"

#include <algorithm>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/gpio_model.h"

namespace sim::outputs {

namespace {

constexpr uint8_t kBootInit[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
constexpr size_t kBootInitLength = sizeof(kBootInit);
constexpr uint8_t kAck = 0x30;
constexpr uint8_t kUnknown = 0xC1;
constexpr uint8_t kBadCrc = 0xC2;
constexpr uint8_t kVerifyError = 0xC0;
constexpr uint8_t kRelease = 2;

// Bytes of a command with its CRC, from its first byte; 0 for none known.
size_t command_length(uint8_t first) {
  switch (first) {
    case 0xFF:
    case 0xFE:
      return 6;
    case 0xFD:
    case 0x03:
    case 0x07:
    case 0x04:
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x05:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

uint16_t EscBootloader::crc16_arc(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; i++) {
    crc ^= data[i];
    // 0xA001 is the polynomial 0x8005 with its bits reversed, as the lowest bit is taken first.
    for (int b = 0; b < 8; b++) crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// The bit time is in whole microseconds: 19200 baud gives 52, the fraction dropped.
EscBootloader::EscBootloader(OutputProbes& probes, int output, uint32_t baud, uint16_t signature, uint8_t version)
    : output_(output), bit_us_(1000000 / baud), signature_(signature), version_(version) {
  probes.attach_serial_peer(output, this);
}

EscBootloader::~EscBootloader() {
  // A queued step holds a pointer to this object, so it must not outlive it.
  if (event_ != kNoEvent && kernel::host::running()) kernel::host::clock().events().cancel(event_);
}

void EscBootloader::byte_received(uint8_t byte, uint64_t) {
  received_.push_back(byte);
  pending_.push_back(byte);
  if (!connected_) {
    // Only the last 21 bytes are compared, so surplus bytes before the sequence do not hinder it;
    // the erase below keeps the window at that length.
    if (pending_.size() >= kBootInitLength &&
        std::equal(kBootInit, kBootInit + kBootInitLength, pending_.end() - kBootInitLength)) {
      pending_.clear();
      connected_ = true;
      answer({'4', '7', '1', version_, uint8_t(signature_ >> 8), uint8_t(signature_), 0x06, ack(kAck)});
    } else if (pending_.size() > kBootInitLength) {
      pending_.erase(pending_.begin());
    }
    return;
  }
  // While a buffer is due its bytes are data, even where they look like a command.
  if (buffer_expected_ > 0) {
    if (pending_.size() == buffer_expected_) take_buffer();
    return;
  }
  const size_t length = command_length(pending_[0]);
  if (length == 0) {
    pending_.clear();
    answer({kUnknown});
    return;
  }
  if (pending_.size() == length) {
    handle_command();
    pending_.clear();
  }
}

void EscBootloader::take_buffer() {
  const size_t n = pending_.size() - 2;
  const uint16_t crc = uint16_t(pending_[n] | (pending_[n + 1] << 8));
  // Reset before the check, so that after a bad CRC the next byte starts a new command.
  buffer_expected_ = 0;
  if (crc16_arc(pending_.data(), n) != crc) {
    pending_.clear();
    answer({kBadCrc});
    return;
  }
  buffer_.assign(pending_.begin(), pending_.begin() + long(n));
  have_buffer_ = true;
  pending_.clear();
  answer({ack(kAck)});
}

std::vector<uint8_t> EscBootloader::read_reply(const std::vector<uint8_t>& source, size_t count) {
  std::vector<uint8_t> data;
  // Wraps at the end of the memory: in the 512-byte EEPROM, address 510 with count 4 reads 510,
  // 511, 0 and 1.
  for (size_t i = 0; i < count; i++) data.push_back(source[(address_ + i) % source.size()]);
  uint16_t data_crc = crc16_arc(data.data(), data.size());
  if (fault == Fault::bad_crc) data_crc ^= 0x5A5A;
  data.push_back(uint8_t(data_crc));
  data.push_back(uint8_t(data_crc >> 8));
  data.push_back(ack(kAck));
  return data;
}

void EscBootloader::handle_command() {
  const size_t n = pending_.size();
  const uint16_t crc = uint16_t(pending_[n - 2] | (pending_[n - 1] << 8));
  if (crc16_arc(pending_.data(), n - 2) != crc) {
    answer({kBadCrc});
    return;
  }
  commands_.push_back(pending_[0]);
  const size_t count = pending_[1] == 0 ? 256 : pending_[1];
  switch (pending_[0]) {
    case 0xFF:
      address_ = uint16_t((pending_[2] << 8) | pending_[3]);
      answer({ack(kAck)});
      break;
    case 0xFD:
      answer({kUnknown});
      break;
    case 0x03:
    case 0x07:
      answer(read_reply(memory, count));
      break;
    case 0x04:
      // The same command byte verifies while a buffer is waiting and reads the EEPROM otherwise;
      // the comparison uses the buffer up.
      if (have_buffer_) {
        have_buffer_ = false;
        bool same = true;
        for (size_t i = 0; i < buffer_.size(); i++) same = same && memory[(address_ + i) % memory.size()] == buffer_[i];
        answer({same ? ack(kAck) : kVerifyError});
      } else {
        answer(read_reply(eeprom, count));
      }
      break;
    case 0x02: {
      // Rounds down to the start of the page: with 512-byte pages, address 0x0250 erases 0x0200 to
      // 0x03FF.
      const uint32_t start = address_ - address_ % page_size();
      std::fill(memory.begin() + start, memory.begin() + start + page_size(), 0xFF);
      answer({ack(kAck)});
      break;
    }
    case 0xFE:
      // The buffer and its CRC follow, unanswered until whole.
      buffer_expected_ = size_t((pending_[2] << 8) | pending_[3]) + 2;
      // An announced length of 0 stands for 256 bytes, plus the two of the CRC.
      if (buffer_expected_ == 2) buffer_expected_ = 256 + 2;
      break;
    case 0x01:
    case 0x05: {
      std::vector<uint8_t>& target = pending_[0] == 0x01 ? memory : eeprom;
      if (!have_buffer_) {
        answer({kUnknown});
        break;
      }
      for (size_t i = 0; i < buffer_.size(); i++) target[(address_ + i) % target.size()] = buffer_[i];
      have_buffer_ = false;
      answer({ack(kAck)});
      break;
    }
    case 0x00:
      connected_ = false;
      break;
  }
}

// Lays the bytes out as 10-bit frames of pin levels, lowest data bit first, and posts the first
// step. A new answer replaces one still playing, so the old steps and their event are dropped
// together. With 52 µs bits, the data bits of a byte begin 52 to 416 µs after its start bit and
// the next byte 520 µs after.
void EscBootloader::answer(std::vector<uint8_t> bytes) {
  if (fault == Fault::silence) return;
  steps_.clear();
  next_step_ = 0;
  uint64_t t = kernel::now_us() + (fault == Fault::late ? late_us : turnaround_us);
  for (uint8_t byte : bytes) {
    steps_.push_back({t, 0});  // start bit
    for (int b = 0; b < 8; b++) steps_.push_back({t + uint64_t(1 + b) * bit_us_, uint8_t((byte >> b) & 1)});
    steps_.push_back({t + 9ull * bit_us_, 1});  // stop bit
    t += 10ull * bit_us_;
  }
  // The line stays high for one bit more after the last stop bit before the pad is let go.
  steps_.push_back({t + bit_us_, kRelease});
  if (event_ != kNoEvent) kernel::host::clock().events().cancel(event_);
  event_ = kernel::host::clock().events().post(steps_[0].time_us, step_due, this);
}

// The event has fired, so its id is forgotten first; the loop then plays the steps already due and
// one event is posted for the next.
void EscBootloader::step_due(void* p) {
  EscBootloader& self = *static_cast<EscBootloader*>(p);
  self.event_ = kNoEvent;
  const mcu::Line line = output_line(self.output_);
  while (self.next_step_ < self.steps_.size() && self.steps_[self.next_step_].time_us <= kernel::now_us()) {
    const Step& s = self.steps_[self.next_step_++];
    if (s.level == kRelease) {
      mcu::host::pin_release(line);
    } else {
      mcu::host::pin_drive(line, s.level);
    }
  }
  if (self.next_step_ < self.steps_.size()) {
    self.event_ = kernel::host::clock().events().post(self.steps_[self.next_step_].time_us, step_due, p);
  }
}

}  // namespace sim::outputs
