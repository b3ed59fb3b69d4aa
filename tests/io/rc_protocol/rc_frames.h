// Frames of the RC receiver protocols, built from the protocols' descriptions alone as a
// receiver would send them, for the decoder tests and the fuzz seeds. Each generator takes
// the pulse widths the pilot's channels should read, in the firmware's channel order
// (roll, pitch, throttle, yaw, ...), and does the protocol's own channel order and scaling.
// The knobs make frames that a decoder must refuse or flag.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sim/pins/pulse_train.h"

namespace rc_frames {

using Bytes = std::vector<uint8_t>;
using Channels = std::vector<uint16_t>;

struct Knobs {
    bool failsafe = false;      // the receiver reports a lost link
    bool bad_checksum = false;  // the checksum is off by one
};

// SBUS: 16 channels; failsafe sets the failsafe flag.
Bytes sbus(const Channels &us, Knobs knobs = {});
// IBUS: 14 channels; failsafe sets the high nibble of channel 1.
Bytes ibus(const Channels &us, Knobs knobs = {});
// SUMD: 2 to 32 channels in 1/8 us, throttle first; failsafe is status 0x81.
Bytes sumd(const Channels &us, Knobs knobs = {});
// SRXL variant 1 (12 channels) or 2 (16 channels).
Bytes srxl(uint8_t variant, const Channels &us, Knobs knobs = {});
// SRXL variant 5: flags (bit 0 upper bank, bit 1 link good) and seven words.
Bytes srxl5(uint8_t flags, const std::vector<uint16_t> &words, Knobs knobs = {});
// A variant-5 word: channel 0-11 at `us`; an extra channel (number 10-17, or 14-21 in the
// upper bank) as its bank slot 0-7 and raw 9-bit value.
uint16_t srxl5_word(uint8_t channel, uint16_t us);
uint16_t srxl5_extra_word(uint8_t slot, uint16_t raw9);
// ST24: type 0 (12 channels) or 1 (24 channels); `length` other than 0 replaces the
// length byte and cuts or pads the data to match (the CRC still holds).
Bytes st24(uint8_t type, const Channels &us, Knobs knobs = {}, uint8_t length = 0);

// DSM: the frames of one round, seven words each, channel numbers in 4 bits above a
// 10-bit (shift 10) or 11-bit (shift 11) value, throttle first; channels beyond seven go
// in further frames. With `vtx` the last two words of every frame carry these settings.
struct DsmVtx {
    uint8_t band, channel, power, pit;
};
std::vector<Bytes> dsm(const Channels &us, uint8_t shift, const DsmVtx *vtx = nullptr);
// The raw word of one DSM channel.
uint16_t dsm_word(uint8_t channel, uint16_t us, uint8_t shift);

// The pulse widths the firmware reads back from each protocol's scaling, for `us`.
uint16_t sbus_readback(uint16_t us);
uint16_t dsm_readback(uint16_t us, uint8_t shift);
uint16_t srxl_readback(uint16_t us);
uint16_t st24_readback(uint16_t us);

// Checksums, computed bit by bit from their definitions.
uint16_t crc16_xmodem(const uint8_t *data, size_t n);
uint8_t crc8_07(const uint8_t *data, size_t n);

// The pulse pairs the RC input driver hands over for a line: at every rising edge the
// high time since the previous rising edge (since the train's start for the first) and
// the low time before this one. The time after the last rising edge is not handed over.
struct PulsePair {
    uint32_t high, low;
};
std::vector<PulsePair> pulse_pairs(const sim::pins::Train &train);

}  // namespace rc_frames
