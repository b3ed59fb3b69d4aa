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

// CRSF, to the flight controller: a frame of `type` around `payload`; 16 channels packed
// at 11 bits (type 0x16); a subset of channels from `first` at a resolution of 10 + `res`
// bits (type 0x17, raw values); uplink link statistics (type 0x14, RSSI in -dBm).
Bytes crsf_frame(uint8_t type, const Bytes &payload, Knobs knobs = {});
// A frame of CRSF's and GHST's form to any address.
Bytes addressed_frame(uint8_t address, uint8_t type, const Bytes &payload, Knobs knobs = {});
Bytes crsf_channels(const Channels &us, Knobs knobs = {});
Bytes crsf_subset(uint8_t first, uint8_t res, const std::vector<uint16_t> &raw);
Bytes crsf_link_statistics(uint8_t rssi1_minus_dbm, uint8_t rssi2_minus_dbm, uint8_t link_quality,
                           uint8_t active_antenna = 0);

// FPort on the wire: 0x7E, the stuffed body, 0x7E. A control frame of 16 channels with
// the receiver's RSSI (0..50); a downlink frame (a poll, or an uplink packet from the
// transmitter) with its primitive.
Bytes fport_control(const Channels &us, Knobs knobs = {}, uint8_t rssi = 50);
Bytes fport_downlink(uint8_t primitive, uint16_t appid = 0, uint32_t data = 0);
// Any body so delimited and stuffed; and the bytes of a stuffed body as they were before.
Bytes fport_wire(const Bytes &body);
Bytes fport_unstuff(const Bytes &stuffed);
// FPort2: a control frame of 8, 16 or 24 channels, and a downlink frame of `type`.
Bytes fport2_control(const Channels &us, uint8_t channels, Knobs knobs = {}, uint8_t rssi = 50);
Bytes fport2_downlink(uint8_t type, uint8_t primitive, uint16_t appid = 0, uint32_t data = 0);
// The checksum of FPort and FPort2: 0xFF minus the carry-folded sum.
uint8_t fport_checksum(const uint8_t *data, size_t n);

// GHST, to the flight controller: a frame of `type` around up to 10 payload bytes; four
// 12-bit primary channels and four 8-bit ones (types 0x10-0x12, 0x30-0x32); link
// statistics (types 0x13, 0x33).
Bytes ghst_frame(uint8_t type, const Bytes &payload, Knobs knobs = {});
Bytes ghst_channels(uint8_t type, const std::vector<uint16_t> &primary_raw, const std::vector<uint8_t> &aux = {});
Bytes ghst_link_statistics(uint8_t link_quality, uint8_t rssi_minus_dbm, uint8_t rf_mode, uint8_t type = 0x33);
// Normal-range channels: the 12-bit raw value of `us` and the pulse read back.
uint16_t ghst_raw(uint16_t us);

// SRXL2, after the project's own packet layout (platform/srxl2/srxl2.h): a packet of
// `type` around `body`; a handshake; channel data of the channels in `values` (channel
// number, 16-bit value), as failsafe data or not, naming `reply_id`.
Bytes srxl2_packet(uint8_t type, const Bytes &body, Knobs knobs = {});
Bytes srxl2_handshake(uint8_t source, uint8_t destination);
Bytes srxl2_channels(const std::vector<std::pair<uint8_t, uint16_t>> &values, uint8_t reply_id = 0,
                     int8_t rssi = 100, Knobs knobs = {});
// Channel data of the pilot's channels, throttle first as the receiver sends them.
Bytes srxl2_channel_data(const Channels &us, Knobs knobs = {}, uint8_t reply_id = 0);
// The 16-bit SRXL2 value of `us`.
uint16_t srxl2_value(uint16_t us);

// The pulse widths the firmware reads back from each protocol's scaling, for `us`.
uint16_t sbus_readback(uint16_t us);
uint16_t crsf_readback(uint16_t us);
uint16_t srxl2_readback(uint16_t us);
uint16_t dsm_readback(uint16_t us, uint8_t shift);
uint16_t srxl_readback(uint16_t us);
uint16_t st24_readback(uint16_t us);

// Checksums, computed bit by bit from their definitions.
uint16_t crc16_xmodem(const uint8_t *data, size_t n);
uint8_t crc8_07(const uint8_t *data, size_t n);
uint8_t crc8_d5(const uint8_t *data, size_t n);

// The pulse pairs the RC input driver hands over for a line: at every rising edge the
// high time since the previous rising edge (since the train's start for the first) and
// the low time before this one. The time after the last rising edge is not handed over.
struct PulsePair {
    uint32_t high, low;
};
std::vector<PulsePair> pulse_pairs(const sim::pins::Train &train);

}  // namespace rc_frames
