/*
 * Simulates a GNSS receiver's serial input and configuration. Bytes written at the right speed go
 * through hear_byte() into one of three parsers, for UBX, NMEA or RTCM; complete frames with a
 * good checksum are recorded or counted, and configuration requests change the settings held here.
 * UBX configuration requests are answered or acknowledged, and a changed port speed takes effect
 * after that reply. The settings start from the factory or preconfigured state chosen in the
 * options.
 */
#include "sim/devices/ublox_receiver.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "core/crc/crc.h"
#include "platform/kernel/host/simulation.h"
#include "sim/devices/ubx_bytes.h"

namespace sim::devices {

namespace {

using namespace ubx_bytes;

constexpr uint8_t SYNC1 = 0xB5;
constexpr uint8_t SYNC2 = 0x62;
constexpr uint8_t RTCM_PREAMBLE = 0xD3;
// Longest input frames and lines kept; longer ones are dropped.
constexpr size_t MAX_UBX_IN = 1024;
constexpr size_t MAX_NMEA_IN = 120;
// What it heard is kept for a day of configuration polls, then no more.
constexpr size_t MAX_HEARD = 50000;

constexpr uint32_t FACTORY_BAUD = 9600;
constexpr uint32_t PRECONFIGURED_BAUD = 230400;
constexpr uint16_t MIN_MEAS_RATE_MS = 25;

// Configuration keys the F9 knows, with their factory values.
const std::pair<uint32_t, uint64_t> f9_keys[] = {
    {0x10730004, 1},      {0x10740004, 1},      {0x10750004, 1},      {0x10760004, 1},      {0x10530005, 1},
    {0x40530001, 38400},  {0x2091008E, 0},      {0x2091008F, 0},      {0x209102FF, 0},      {0x20910300, 0},
    {0x20910382, 0},      {0x20910383, 0},      {0x209102CD, 0},      {0x209102CE, 0},      {0x209102D2, 0},
    {0x209102D3, 0},      {0x20910319, 0},      {0x2091031A, 0},      {0x209102D7, 0},      {0x209102D8, 0},
    {0x20910304, 0},      {0x20910305, 0},      {0x1031001F, 1},      {0x10310001, 1},      {0x10310003, 1},
    {0x10310004, 0},      {0x10310020, 1},      {0x10310005, 1},      {0x10310021, 1},      {0x10310007, 1},
    {0x10310009, 0},      {0x1031000A, 1},      {0x1031000B, 0},      {0x10310022, 1},      {0x1031000D, 1},
    {0x1031000F, 0},      {0x1031000E, 1},      {0x10310028, 0},      {0x10310010, 0},      {0x10310024, 1},
    {0x10310012, 1},      {0x10310014, 0},      {0x10310015, 1},      {0x10310017, 0},      {0x10310025, 1},
    {0x10310018, 1},      {0x1031001A, 1},      {0x10310023, 0},      {0x10310011, 0},      {0x10310026, 0},
    {0x1031001D, 0},      {0x10320001, 0},      {0x20110021, 0},      {0x20030001, 0},
};

// The sum is the XOR of the characters between '$' and '*', compared with the two hex digits after
// the star. The size test ensures that both digits are there; text after them is ignored.
bool nmea_checksum_ok(const std::string &line)
{
    const size_t star = line.find('*');
    if (line.size() < 4 || line[0] != '$' || star == std::string::npos || star + 3 > line.size()) {
        return false;
    }
    uint8_t sum = 0;
    for (size_t i = 1; i < star; i++) {
        sum = uint8_t(sum ^ uint8_t(line[i]));
    }
    return strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) == sum;
}

// Empty fields are kept so that positions stay fixed: "a,,b" gives three fields. At the last field
// the count passed to substr() is huge and takes the rest of the string.
std::vector<std::string> split_fields(const std::string &body)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = body.find(',', start);
        fields.push_back(body.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

}  // namespace

UbloxReceiver::UbloxReceiver(GnssTruth &truth, const Options &options)
    : ReceiverEndpoint(LineFormat{}), truth_(truth), options_(options)
{
    reset_settings();
    // The base class was built with a default format, because the speed is known only once
    // reset_settings() has filled port_.
    set_format(LineFormat{port_.baud});
}

UbloxReceiver::~UbloxReceiver()
{
    // A pending epoch event must not outlive the receiver it belongs to. The clock is touched only
    // while the simulation runs.
    if (epoch_event_ != kNoEvent && kernel::host::running()) {
        kernel::host::clock().events().cancel(epoch_event_);
    }
}

void UbloxReceiver::reset_settings()
{
    const bool pre = options_.preconfigured;
    const bool f9 = options_.chip == Chip::F9;
    // Factory settings of chips before the F9 take RTCM2 in, so accepts_rtcm() stays false for
    // them until a port setting turns RTCM3 on.
    const uint16_t rtcm_in = f9 ? PROTO_RTCM3 : PROTO_RTCM2;
    port_ = pre ? Port{PRECONFIGURED_BAUD, uint16_t(PROTO_UBX | PROTO_NMEA | PROTO_RTCM3), PROTO_UBX}
                : Port{FACTORY_BAUD, uint16_t(PROTO_UBX | PROTO_NMEA | rtcm_in), uint16_t(PROTO_UBX | PROTO_NMEA)};

    // The messages it knows, each off on every port unless set below.
    const uint8_t nav_ids[] = {0x02, 0x03, 0x04, 0x06, 0x12, 0x20, 0x30};
    // An entry in this map is what makes a message known: knows() tests for it, and CFG-MSG is
    // refused without it. The entries must therefore exist before knows() is asked below.
    rates_.clear();
    for (uint8_t id : nav_ids) {
        rates_[{NAV, id}] = PortRates{};
    }
    if (options_.chip != Chip::UBLOX6) {
        rates_[{NAV, 0x07}] = PortRates{};
    }
    if (f9) {
        rates_[{NAV, 0x3C}] = PortRates{};
    }
    // Raw measurements: RXM-RAW on the u-blox 6, RXM-RAWX on the later chips.
    rates_[{RXM, options_.chip == Chip::UBLOX6 ? uint8_t(0x10) : uint8_t(0x15)}] = PortRates{};
    rates_[{MON, 0x09}] = PortRates{};
    rates_[{MON, 0x0B}] = PortRates{};
    rates_[{NMEA_STD, 0x00}] = PortRates{};
    rates_[{NMEA_STD, 0x04}] = PortRates{};
    const uint8_t p = options_.port_id;
    if (pre) {
        // Without NAV-PVT the fix comes from the four older messages.
        const std::vector<uint8_t> fix_ids = knows(NAV, 0x07) ? std::vector<uint8_t>{0x07}
                                                               : std::vector<uint8_t>{0x02, 0x03, 0x06, 0x12};
        for (uint8_t id : fix_ids) {
            rates_[{NAV, id}][p] = 1;
        }
        rates_[{NAV, 0x04}][p] = 1;
        // Rates count navigation epochs: at 200 ms an epoch, a rate of 5 sends the message once a
        // second.
        rates_[{NAV, 0x20}][p] = 5;
        rates_[{MON, 0x09}][p] = 5;
        rates_[{MON, 0x0B}][p] = 5;
    } else {
        rates_[{NMEA_STD, 0x00}][p] = 1;
        rates_[{NMEA_STD, 0x04}][p] = 1;
    }
    meas_rate_ms_ = pre ? 200 : 1000;
    nav_rate_ = 1;
    time_ref_ = pre ? 0 : 1;

    // CFG-NAV5: mask, dynamic model, 3D or 2D, fixed altitude variance 1 m^2, elevation
    // mask 5, position and time DOP masks 25, accuracy masks 100 m and 350 m, DGNSS
    // time-out 60 s.
    nav5_.assign(36, 0);
    put(nav5_, 0, 2, 0xFFFF);
    nav5_[2] = pre ? 8 : 0;
    nav5_[3] = 3;
    // Fields are stored in the protocol's scaled units: 10000 steps of 0.0001 make 1 m^2, and a
    // DOP of 25 is 250 tenths.
    put(nav5_, 8, 4, 10000);
    nav5_[12] = 5;
    put(nav5_, 14, 2, 250);
    put(nav5_, 16, 2, 250);
    put(nav5_, 18, 2, 100);
    put(nav5_, 20, 2, 350);
    nav5_[23] = 60;

    // CFG-GNSS: 32 channels; GPS, SBAS, QZSS and GLONASS on.
    const uint8_t blocks[7][4] = {
        {0, 8, 16, 1}, {1, 1, 3, 1}, {2, 4, 8, 0}, {3, 8, 16, 0}, {4, 0, 8, 0}, {5, 0, 3, 1}, {6, 8, 14, 1},
    };
    // The header holds the channels in use at index 2 and the block count at index 3. Each block
    // takes 8 bytes: system, reserved channels, maximum channels, an unused byte and four bytes of
    // flags whose lowest bit enables it. The reserved channels here add up to 29 of 32.
    gnss_ = {0, 32, 32, 7};
    for (const auto &b : blocks) {
        const size_t at = gnss_.size();
        gnss_.resize(at + 8);
        gnss_[at] = b[0];
        gnss_[at + 1] = b[1];
        gnss_[at + 2] = b[2];
        put(gnss_, at + 4, 4, 0x010000u | b[3]);
    }

    // CFG-SBAS: on, ranging, corrections and integrity, 3 channels, every PRN.
    sbas_ = {1, 7, 3, 0, 0, 0, 0, 0};

    // Other chips keep an empty key map, so config_value() gives 0 for them.
    keys_.clear();
    if (f9) {
        for (const auto &kv : f9_keys) {
            keys_[kv.first] = kv.second;
        }
    }
}

uint8_t UbloxReceiver::rate(uint8_t cls, uint8_t id) const
{
    const auto it = rates_.find({cls, id});
    return it == rates_.end() ? 0 : it->second[options_.port_id];
}

// An unknown key reads as 0, the same as a key set to 0; keys_.count() tells them apart.
uint64_t UbloxReceiver::config_value(uint32_t key) const
{
    const auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second;
}

bool UbloxReceiver::knows(uint8_t cls, uint8_t id) const
{
    return rates_.count({cls, id}) != 0;
}

// The F9 decides by the configuration key of its port, so the protocol mask in port_ has no effect
// there. The other chips go by that mask.
bool UbloxReceiver::accepts_rtcm() const
{
    if (options_.chip == Chip::F9) {
        return config_value(options_.port_id == 2 ? 0x10750004 : 0x10730004) != 0;
    }
    return (port_.in_proto & PROTO_RTCM3) != 0;
}

void UbloxReceiver::board_setting(const LineFormat &setting)
{
    ReceiverEndpoint::board_setting(setting);
    // This is the speed the board's side uses; write() compares it with the receiver's own port
    // speed.
    board_baud_ = setting.baud;
}

std::vector<uint8_t> UbloxReceiver::take_sent()
{
    std::vector<uint8_t> out(sent_.begin(), sent_.end());
    sent_.clear();
    return out;
}

void UbloxReceiver::write(const uint8_t *data, size_t n)
{
    // The speed is compared for each byte because a frame completed in this loop may change it:
    // bytes after a new port setting in the same write then count as garbled.
    for (size_t i = 0; i < n; i++) {
        // At another speed the bytes arrive as framing errors and noise.
        if (board_baud_ != port_.baud) {
            garbled_heard_++;
            continue;
        }
        hear_byte(data[i]);
    }
}

// The buffer that holds data marks the parser in progress. Only one is filled at a time, since a
// new frame starts only when all three are empty; other bytes between frames are dropped.
void UbloxReceiver::hear_byte(uint8_t byte)
{
    if (!ubx_in_.empty()) {
        hear_ubx_byte(byte);
    } else if (!nmea_in_.empty()) {
        hear_nmea_byte(byte);
    } else if (!rtcm_in_.empty()) {
        hear_rtcm_byte(byte);
    } else if (byte == SYNC1) {
        ubx_in_.push_back(byte);
    } else if (byte == '$') {
        nmea_in_ = "$";
    } else if (byte == RTCM_PREAMBLE) {
        rtcm_in_.push_back(byte);
    }
}

void UbloxReceiver::hear_ubx_byte(uint8_t byte)
{
    ubx_in_.push_back(byte);
    // The byte that broke the sync may itself start a frame, so it is heard again: B5 B5 62 still
    // finds the frame at the second B5.
    if (ubx_in_.size() == 2 && byte != SYNC2) {
        ubx_in_.clear();
        hear_byte(byte);
        return;
    }
    if (ubx_in_.size() < 6) {
        return;
    }
    // The length is little-endian at bytes 4 and 5. A frame is 6 header bytes, the payload and 2
    // checksum bytes, so a 20-byte payload completes at 28.
    const size_t length = size_t(get(ubx_in_, 4, 2));
    // Dropping the frame here keeps a corrupt length from swallowing up to 64 KB of later input.
    if (length > MAX_UBX_IN) {
        ubx_in_.clear();
        return;
    }
    if (ubx_in_.size() < 6 + length + 2) {
        return;
    }
    uint8_t a = 0;
    uint8_t b = 0;
    // The checksum skips the two sync bytes and covers class, id, length and payload, hence 4 +
    // length bytes from offset 2.
    crc_fletcher8(ubx_in_.data() + 2, 4 + length, a, b);
    const bool valid = a == ubx_in_[6 + length] && b == ubx_in_[7 + length];
    const std::vector<uint8_t> payload(ubx_in_.begin() + 6, ubx_in_.begin() + 6 + long(length));
    const uint8_t cls = ubx_in_[2];
    const uint8_t id = ubx_in_[3];
    ubx_in_.clear();
    if (valid && (port_.in_proto & PROTO_UBX) != 0) {
        handle_frame(cls, id, payload);
    }
}

void UbloxReceiver::hear_nmea_byte(uint8_t byte)
{
    if (byte != '\n') {
        nmea_in_ += char(byte);
        // Without this bound a stray '$' with no line end would hold the parser and block UBX and
        // RTCM input.
        if (nmea_in_.size() > MAX_NMEA_IN) {
            nmea_in_.clear();
        }
        return;
    }
    std::string line = nmea_in_;
    nmea_in_.clear();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A line is ignored silently when NMEA input is off or its checksum fails; it is then neither
    // recorded nor obeyed.
    if ((port_.in_proto & PROTO_NMEA) == 0 || !nmea_checksum_ok(line)) {
        return;
    }
    if (nmea_heard_.size() < MAX_HEARD) {
        nmea_heard_.push_back(line);
    }
    if (line.compare(0, 9, "$PUBX,41,") == 0) {
        handle_pubx41(line);
    }
}

void UbloxReceiver::hear_rtcm_byte(uint8_t byte)
{
    rtcm_in_.push_back(byte);
    // The upper six bits after the preamble are reserved as zero in RTCM 3, so a set bit shows
    // that 0xD3 was not the start of a frame.
    if (rtcm_in_.size() == 2 && (byte & 0xFC) != 0) {
        rtcm_in_.clear();
        return;
    }
    if (rtcm_in_.size() < 3) {
        return;
    }
    // The length has ten bits, two of them in the second byte. With 3 header and 3 CRC bytes, a
    // frame is at most 1023 + 6 = 1029 bytes long.
    const size_t length = size_t(((rtcm_in_[1] & 0x03) << 8) | rtcm_in_[2]);
    if (rtcm_in_.size() < length + 6) {
        return;
    }
    // The CRC-24Q follows the payload, most significant byte first.
    const uint8_t *c = &rtcm_in_[length + 3];
    const uint32_t crc = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    const bool valid = crc_crc24(rtcm_in_.data(), length + 3) == crc;
    rtcm_in_.clear();
    if (valid && accepts_rtcm()) {
        rtcm_heard_++;
        last_rtcm_heard_us_ = kernel::host::clock().now();
    }
}

void UbloxReceiver::handle_pubx41(const std::string &sentence)
{
    // $PUBX,41,port,in protocols,out protocols,baud,autobauding*checksum
    const std::vector<std::string> f = split_fields(sentence.substr(0, sentence.find('*')));
    // The sentence name takes fields 0 and 1, so the port is field 2 and the speed field 5. A
    // sentence for another port is ignored.
    if (f.size() < 7 || strtoul(f[2].c_str(), nullptr, 10) != options_.port_id) {
        return;
    }
    const unsigned long baud = strtoul(f[5].c_str(), nullptr, 10);
    if (baud == 0) {
        return;
    }
    // The protocol masks are hexadecimal while port and speed are decimal. The new speed applies
    // at once, as this sentence gets no acknowledgement.
    port_.in_proto = uint16_t(strtoul(f[3].c_str(), nullptr, 16));
    port_.out_proto = uint16_t(strtoul(f[4].c_str(), nullptr, 16));
    port_.baud = uint32_t(baud);
    set_format(LineFormat{port_.baud});
}

void UbloxReceiver::handle_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
    // Frames are recorded before they are handled, so refused and unknown requests appear in the
    // record too.
    if (heard_.size() < MAX_HEARD) {
        heard_.push_back({kernel::host::clock().now(), cls, id, payload});
    }
    // An empty payload makes a message a poll. Frames that match no branch get no answer; only the
    // CFG class is acknowledged.
    if (cls == CFG) {
        handle_cfg(id, payload);
    } else if (cls == MON && id == 0x04 && payload.empty()) {
        send_mon_ver();
    } else if (cls == NAV && id == 0x30 && payload.empty() && options_.chip != Chip::F9) {
        send_svinfo();
    }
}

void UbloxReceiver::handle_cfg(uint8_t id, const std::vector<uint8_t> &payload)
{
    // Kept because handle_cfg_prt() may replace port_ before the acknowledgement is sent.
    const Port before = port_;
    bool ok = false;
    switch (id) {
    case 0x00:
        ok = handle_cfg_prt(payload);
        break;
    case 0x01:
        ok = handle_cfg_msg(payload);
        break;
    case 0x08:
        ok = handle_cfg_rate(payload);
        break;
    case 0x09:
        // Both lengths are valid because the last byte, the device mask, is optional. A save is
        // counted only when the save mask at bytes 4 to 7 is not zero.
        ok = (payload.size() == 12 || payload.size() == 13) && !refused(CFG, id);
        if (ok && get(payload, 4, 4) != 0) {
            saves_++;
        }
        break;
    case 0x16:
        ok = handle_cfg_sbas(payload);
        break;
    case 0x24:
        ok = handle_cfg_nav5(payload);
        break;
    case 0x3E:
        ok = handle_cfg_gnss(payload);
        break;
    case 0x8A:
        ok = handle_valset(payload);
        break;
    case 0x8B:
        // The values are the answer; only a refusal is acknowledged.
        if (handle_valget(payload)) {
            return;
        }
        break;
    // An id not handled above leaves ok false and is answered with a refusal.
    default:
        break;
    }
    // A new port setting applies after the acknowledgement went out on the old one.
    const Port after = port_;
    port_ = before;
    send_ack(ok, CFG, id);
    port_ = after;
    set_format(LineFormat{port_.baud});
}

bool UbloxReceiver::handle_cfg_prt(const std::vector<uint8_t> &payload)
{
    // An empty request or one that names only this port is a poll: the settings are sent and an
    // acknowledgement follows. refused() is not asked for polls, only for changes.
    if (payload.empty() || (payload.size() == 1 && payload[0] == options_.port_id)) {
        send_cfg_prt();
        return true;
    }
    if (payload.size() != 20 || payload[0] != options_.port_id || refused(CFG, 0x00)) {
        return false;
    }
    const uint32_t baud = uint32_t(get(payload, 8, 4));
    if (baud == 0) {
        return false;
    }
    // Only port_ changes here; the line format follows in handle_cfg() after the acknowledgement.
    port_ = {baud, uint16_t(get(payload, 12, 2)), uint16_t(get(payload, 14, 2))};
    return true;
}

bool UbloxReceiver::handle_cfg_msg(const std::vector<uint8_t> &payload)
{
    if (payload.size() < 2 || !knows(payload[0], payload[1])) {
        return false;
    }
    PortRates &rates = rates_[{payload[0], payload[1]}];
    // The length chooses the meaning: 2 bytes poll, 3 set the rate on this port, and 8 set one
    // rate for each port. Looking up the rates above adds no entry, since knows() has already
    // found it.
    switch (payload.size()) {
    case 2:
        send_cfg_msg(payload[0], payload[1]);
        return true;
    case 3:
        if (refused(CFG, 0x01)) {
            return false;
        }
        rates[options_.port_id] = payload[2];
        return true;
    case 8:
        if (refused(CFG, 0x01)) {
            return false;
        }
        for (size_t i = 0; i < rates.size(); i++) {
            rates[i] = payload[2 + i];
        }
        return true;
    default:
        return false;
    }
}

bool UbloxReceiver::handle_cfg_rate(const std::vector<uint8_t> &payload)
{
    if (payload.empty()) {
        send_cfg_rate();
        return true;
    }
    if (payload.size() != 6 || refused(CFG, 0x08)) {
        return false;
    }
    const uint16_t meas = uint16_t(get(payload, 0, 2));
    const uint16_t nav = uint16_t(get(payload, 2, 2));
    const uint16_t ref = uint16_t(get(payload, 4, 2));
    // All three values are checked before any is stored, so a refused request leaves the old rates
    // whole.
    if (meas < MIN_MEAS_RATE_MS || nav == 0 || ref > 5) {
        return false;
    }
    meas_rate_ms_ = meas;
    nav_rate_ = nav;
    time_ref_ = ref;
    // The pending epoch was timed with the old rate, so it is replaced by one at the new rate.
    // Before the start the values are just stored.
    if (started_) {
        if (epoch_event_ != kNoEvent) {
            kernel::host::clock().events().cancel(epoch_event_);
        }
        schedule_epoch();
    }
    return true;
}

bool UbloxReceiver::handle_cfg_nav5(const std::vector<uint8_t> &payload)
{
    if (payload.empty()) {
        send_ubx(CFG, 0x24, nav5_);
        return true;
    }
    if (payload.size() != 36 || refused(CFG, 0x24)) {
        return false;
    }
    // Each mask bit applies its group of fields: (first byte, bytes) pairs.
    struct Group {
        uint8_t bit;
        uint8_t ranges[3][2];
    };
    // Unused ranges are zero-filled and copy nothing. A mask of 0x0004, for instance, copies byte
    // 3 and bytes 4 to 11 and leaves the rest as they were. No group covers bytes 0 and 1, so the
    // stored mask stays 0xFFFF.
    const Group groups[] = {
        {0, {{2, 1}}},          {1, {{12, 1}}},           {2, {{3, 1}, {4, 8}}},  {3, {{13, 1}}},
        {4, {{14, 2}, {18, 2}}}, {5, {{16, 2}, {20, 2}}}, {6, {{22, 1}, {28, 2}}}, {7, {{23, 1}}},
        {8, {{24, 2}}},          {10, {{30, 1}}},
    };
    const uint16_t mask = uint16_t(get(payload, 0, 2));
    for (const Group &g : groups) {
        if ((mask & (1u << g.bit)) == 0) {
            continue;
        }
        for (const auto &r : g.ranges) {
            for (uint8_t i = 0; i < r[1]; i++) {
                nav5_[r[0] + i] = payload[r[0] + i];
            }
        }
    }
    return true;
}

bool UbloxReceiver::handle_cfg_gnss(const std::vector<uint8_t> &payload)
{
    if (payload.empty()) {
        send_cfg_gnss();
        return true;
    }
    // The size must agree with the block count in byte 3: 7 blocks need 4 + 56 = 60 bytes.
    if (payload.size() < 4 || payload.size() != 4 + 8u * payload[3] || refused(CFG, 0x3E)) {
        return false;
    }
    // This first pass only checks: a block may not reserve more than its maximum, nor the request
    // more than the channels in use. Nothing is copied until every block has passed.
    unsigned reserved = 0;
    for (size_t at = 4; at < payload.size(); at += 8) {
        reserved += payload[at + 1];
        if (payload[at + 1] > payload[at + 2]) {
            return false;
        }
    }
    if (reserved > gnss_[2]) {
        return false;
    }
    for (size_t at = 4; at < payload.size(); at += 8) {
        for (size_t mine = 4; mine < gnss_.size(); mine += 8) {
            // Blocks are matched by system, so their order is free. Systems missing from the
            // request keep their settings, and unknown ones are skipped.
            if (gnss_[mine] == payload[at]) {
                std::copy_n(&payload[at + 1], 7, &gnss_[mine + 1]);
            }
        }
    }
    return true;
}

bool UbloxReceiver::handle_cfg_sbas(const std::vector<uint8_t> &payload)
{
    if (payload.empty()) {
        send_ubx(CFG, 0x16, sbas_);
        return true;
    }
    if (payload.size() != 8 || refused(CFG, 0x16)) {
        return false;
    }
    sbas_ = payload;
    return true;
}

bool UbloxReceiver::handle_valget(const std::vector<uint8_t> &payload)
{
    // A request is 4 header bytes and at least one 4-byte key, and only version 0 is taken.
    if (options_.chip != Chip::F9 || payload.size() < 8 || (payload.size() - 4) % 4 != 0 || payload[0] != 0) {
        return false;
    }
    std::vector<uint32_t> keys;
    for (size_t at = 4; at < payload.size(); at += 4) {
        const uint32_t key = uint32_t(get(payload, at, 4));
        // A request naming a key it does not have is refused whole.
        if (keys_.count(key) == 0) {
            return false;
        }
        keys.push_back(key);
    }
    // The keys are answered in the order asked, with the request's second byte passed along.
    send_valget(payload[1], keys);
    return true;
}

bool UbloxReceiver::handle_valset(const std::vector<uint8_t> &payload)
{
    if (options_.chip != Chip::F9 || payload.size() < 4 || payload[0] > 1 || refused(CFG, 0x8A)) {
        return false;
    }
    // Values are gathered here and stored after the loop, so a bad entry late in the request
    // leaves all keys unchanged.
    std::vector<std::pair<uint32_t, uint64_t>> values;
    size_t at = 4;
    while (at < payload.size()) {
        const uint32_t key = uint32_t(get(payload, at, 4));
        const size_t size = key_value_size(key);
        // A key without a known value size, a value cut short or a key this chip lacks refuses the
        // request. Entries vary in length: one with a four-byte value takes 8 bytes.
        if (at + 4 > payload.size() || size == 0 || at + 4 + size > payload.size() || keys_.count(key) == 0) {
            return false;
        }
        values.emplace_back(key, get(payload, at + 4, size));
        at += 4 + size;
    }
    // A key named twice ends with its last value, as the pairs are stored in order.
    for (const auto &kv : values) {
        keys_[kv.first] = kv.second;
    }
    return true;
}

}  // namespace sim::devices
