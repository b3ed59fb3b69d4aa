/*
 * Builds the byte frames that RC receivers send and the pulse widths a test should expect back
 * from a decoder. A builder scales channel widths in microseconds to the protocol's raw units,
 * packs them behind a header and appends the checksum last, since it covers the bytes before it.
 * The bad_checksum knob adds one to that finished checksum, so the rest of the frame stays valid.
 * The readback functions repeat the builder's scaling and then convert back in integers, so the
 * expected widths include the rounding loss. Nothing here keeps state between calls.
 */
#include "tests/io/rc_protocol/rc_frames.h"

#include <math.h>

#include <array>

#include "sim/board/rc_receiver.h"

namespace rc_frames {

namespace {

// Limits after rounding, so a width outside the protocol's range sticks at the end of the scale
// instead of wrapping: -3.2 gives 0, and 4096 with a max of 4095 gives 4095.
uint16_t clamp_round(double v, uint16_t max)
{
    const long r = lround(v);
    return uint16_t(r < 0 ? 0 : (r > max ? max : r));
}

void put_be16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The channel at protocol position `i` for receivers that send throttle first.
uint16_t throttle_first(const Channels &us, size_t i)
{
    // With fewer than three channels the order is left alone, as the table below would index past
    // the end. The caller must keep i below us.size().
    if (us.size() < 3 || i >= 3) {
        return us[i];
    }
    // Widths 1100, 1200, 1300 go out as 1300, 1100, 1200.
    static const size_t pilot[] = {2, 0, 1};
    return us[pilot[i]];
}

void append_crc16(Bytes &frame, bool bad)
{
    // Covers all bytes in the frame so far, header included, so it must be the last thing
    // appended.
    put_be16(frame, uint16_t(crc16_xmodem(frame.data(), frame.size()) + (bad ? 1 : 0)));
}

// Values of `bits` bits each packed little-endian, the first in the lowest bits.
Bytes pack_bits(const std::vector<uint16_t> &raw, size_t bits)
{
    // Rounded up to whole bytes: 16 values of 11 bits are 176 bits, or 22 bytes.
    Bytes out((raw.size() * bits + 7) / 8, 0);
    for (size_t i = 0; i < raw.size(); i++) {
        for (size_t bit = 0; bit < bits; bit++) {
            if ((raw[i] >> bit) & 1U) {
                // A value may straddle bytes: at 11 bits, the second value starts at bit 11, which
                // is bit 3 of byte 1.
                out[(bits * i + bit) / 8] |= uint8_t(1U << ((bits * i + bit) % 8));
            }
        }
    }
    return out;
}

// Channels at the SBUS scaling, 11 bits each.
Bytes packed_11bit(const Channels &us, size_t channels)
{
    std::vector<uint16_t> raw;
    for (size_t i = 0; i < channels; i++) {
        // Channels the caller did not give are sent at 1500 us.
        raw.push_back(sim::board::RcReceiver::sbus_value(i < us.size() ? us[i] : 1500));
    }
    return pack_bits(raw, 11);
}

void put_le16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put_le32(Bytes &out, uint32_t v)
{
    put_le16(out, uint16_t(v));
    put_le16(out, uint16_t(v >> 16));
}

// An FPort body byte on the wire.
void put_stuffed(Bytes &out, uint8_t b)
{
    // The delimiter and the escape itself may not appear in a body: 0x7E becomes 7D 5E and 0x7D
    // becomes 7D 5D.
    if (b == 0x7E || b == 0x7D) {
        out.push_back(0x7D);
        b ^= 0x20;
    }
    out.push_back(b);
}

}  // namespace

uint16_t crc16_xmodem(const uint8_t *data, size_t n)
{
    // Starts from 0 and has no final inversion; the receiving side must do the same to agree.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = uint16_t(crc ^ data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            // The top bit is tested before the shift drops it; if it was set, the polynomial is
            // folded in.
            crc = (crc & 0x8000) != 0 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

// An MSB-first CRC-8 of `polynomial` from 0.
uint8_t crc8_msb_first(const uint8_t *data, size_t n, uint8_t polynomial)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) != 0 ? uint8_t(crc << 1 ^ polynomial) : uint8_t(crc << 1);
        }
    }
    return crc;
}

uint8_t crc8_07(const uint8_t *data, size_t n)
{
    return crc8_msb_first(data, n, 0x07);
}

uint8_t crc8_d5(const uint8_t *data, size_t n)
{
    return crc8_msb_first(data, n, 0xD5);
}

Bytes sbus(const Channels &us, Knobs knobs)
{
    // Channels missing from us stay at raw 0 here, not at 1500 us as in the other builders. SBUS
    // has no checksum, so bad_checksum has no effect.
    std::array<uint16_t, sim::pins::kSbusChannels> raw{};
    for (size_t i = 0; i < raw.size() && i < us.size(); i++) {
        raw[i] = sim::board::RcReceiver::sbus_value(us[i]);
    }
    const sim::pins::SbusFrame f = sim::pins::sbus_frame_bytes(raw, knobs.failsafe ? 0x08 : 0x00);
    return Bytes(f.begin(), f.end());
}

uint16_t sbus_readback(uint16_t us)
{
    // Multiplies before dividing to keep the precision; the division then truncates. A raw value
    // of 1000 gives 625 + 875 = 1500.
    return uint16_t(sim::board::RcReceiver::sbus_value(us) * 1000 / 1600 + 875);
}

Bytes ibus(const Channels &us, Knobs knobs)
{
    // The first byte is the length of the whole frame: 2 header, 28 channel and 2 checksum bytes
    // make 32.
    Bytes f{0x20, 0x40};
    for (size_t i = 0; i < 14; i++) {
        // The width keeps only its low 12 bits, which leaves the top four free for the failsafe
        // mark set on the first channel.
        uint16_t v = uint16_t((i < us.size() ? us[i] : 1500) & 0x0FFF);
        if (i == 0 && knobs.failsafe) {
            v |= 0x4000;
        }
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    }
    uint32_t sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    // The 30 bytes before it sum to at most 7650, so the subtraction cannot go below zero.
    const uint16_t checksum = uint16_t(0xFFFF - sum + (knobs.bad_checksum ? 1 : 0));
    f.push_back(uint8_t(checksum));
    f.push_back(uint8_t(checksum >> 8));
    return f;
}

Bytes sumd(const Channels &us, Knobs knobs)
{
    // The third byte is the channel count, so the frame grows with us and no channel is filled in.
    Bytes f{0xA8, uint8_t(knobs.failsafe ? 0x81 : 0x01), uint8_t(us.size())};
    for (size_t i = 0; i < us.size(); i++) {
        // Units of 1/8 us: 1500 goes out as 12000.
        put_be16(f, uint16_t(throttle_first(us, i) * 8));
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

Bytes srxl(uint8_t variant, const Channels &us, Knobs knobs)
{
    // Variant 1 has 12 channels; any other value builds the 16-channel frame.
    const size_t channels = variant == 1 ? 12 : 16;
    Bytes f{uint8_t(variant == 1 ? 0xA1 : 0xA2)};
    for (size_t i = 0; i < channels; i++) {
        const uint16_t width = i < us.size() ? us[i] : 1500;
        // 1400 us from 800 us span the 12 bits: 1500 gives 2048, and 2200 would give 4096, so it
        // is held at 4095.
        put_be16(f, clamp_round((width - 800) * 4096.0 / 1400.0, 4095));
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

uint16_t srxl_readback(uint16_t us)
{
    // The truncating division can lose a microsecond: 1200 is sent as 1170 and reads back as 1199.
    return uint16_t(clamp_round((us - 800) * 4096.0 / 1400.0, 4095) * 1400 / 4096 + 800);
}

uint16_t srxl5_word(uint8_t channel, uint16_t us)
{
    // The channel number sits above an 11-bit value centred on 1024: 1500 us gives 1024 and 2000
    // us gives 1900.
    return uint16_t(channel << 11 | clamp_round((us - 1500) * 876.0 / 500.0 + 1024, 2047));
}

uint16_t srxl5_extra_word(uint8_t slot, uint16_t raw9)
{
    // The slot's top bit falls on the lowest bit of the channel number, so slots 0-3 go out under
    // channel 12 and slots 4-7 under channel 13.
    return uint16_t(12 << 11 | (slot & 7) << 9 | (raw9 & 0x1FF));
}

Bytes srxl5(uint8_t flags, const std::vector<uint16_t> &words, Knobs knobs)
{
    Bytes f{0xA5, flags};
    for (size_t i = 0; i < 7; i++) {
        // The frame has seven words whatever the caller gives: missing ones are filled with
        // 0xFFFF, and those past the seventh are dropped.
        put_be16(f, i < words.size() ? words[i] : 0xFFFF);
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

uint16_t st24_readback(uint16_t us)
{
    // For 1500 us the raw value is 2052, which scales back to 500.98, rounds to 501 and gives 1500
    // again.
    const uint16_t raw = clamp_round((us - 999) * 4.096, 4095);
    return uint16_t(uint16_t(raw * 0.244140625 + 0.5) + 999);
}

Bytes st24(uint8_t type, const Channels &us, Knobs knobs, uint8_t length)
{
    const size_t channels = type == 1 ? 24 : 12;
    Bytes data{0x12, 0x34, 200, 0};  // time, RSSI, lost frames
    for (size_t i = 0; i < channels; i += 2) {
        const uint16_t a = clamp_round(((i < us.size() ? us[i] : 1500) - 999) * 4.096, 4095);
        const uint16_t b = clamp_round(((i + 1 < us.size() ? us[i + 1] : 1500) - 999) * 4.096, 4095);
        // Two 12-bit values share three bytes, high bits first: 0x804 and 0x123 become 80 41 23.
        data.push_back(uint8_t(a >> 4));
        data.push_back(uint8_t((a & 0x0F) << 4 | b >> 8));
        data.push_back(uint8_t(b));
    }
    if (length != 0) {
        // A given length replaces the natural one, cutting the data or padding it with zeros. It
        // counts the type and the CRC too, so it must be at least 2.
        data.resize(size_t(length) - 2);
    }
    Bytes f{0x55, 0x55, uint8_t(data.size() + 2), type};
    f.reserve(f.size() + data.size() + 1);
    f.insert(f.end(), data.begin(), data.end());
    // The CRC runs from the length byte on, leaving out the two 0x55 bytes.
    f.push_back(uint8_t(crc8_07(f.data() + 2, f.size() - 2) + (knobs.bad_checksum ? 1 : 0)));
    return f;
}

uint16_t dsm_word(uint8_t channel, uint16_t us, uint8_t shift)
{
    const double value = (us - 1500) * 1.7 + 1024;
    // The 10-bit format carries half the 11-bit value: 1100 us is 344 in 11 bits and 172 in 10.
    const uint16_t v = shift == 11 ? clamp_round(value, 2047) : clamp_round(value / 2, 1023);
    return uint16_t(channel << shift | v);
}

uint16_t dsm_readback(uint16_t us, uint8_t shift)
{
    const uint16_t mask = uint16_t((1U << shift) - 1);
    // Signed, because widths below 1500 us make the difference from 1024 negative.
    int32_t value = dsm_word(0, us, shift) & mask;
    if (shift == 10) {
        value *= 2;
    }
    return uint16_t((value - 1024) * 1000 / 1700 + 1500);
}

std::vector<Bytes> dsm(const Channels &us, uint8_t shift, const DsmVtx *vtx)
{
    const size_t per_frame = vtx != nullptr ? 5 : 7;
    std::vector<Bytes> frames;
    // Channels are spread over as many frames as they need: 16 make three frames of 7, 7 and 2, or
    // four when VTX words take two places in each. No channels give no frames.
    for (size_t first = 0; first < us.size(); first += per_frame) {
        Bytes f{0x00, uint8_t(shift == 11 ? 0xA2 : 0x01)};
        for (size_t i = first; i < first + per_frame; i++) {
            // An unused place holds 0xFFFF. The size check must come first, as throttle_first
            // reads us[i].
            put_be16(f, i < us.size() ? dsm_word(uint8_t(i), throttle_first(us, i), shift) : 0xFFFF);
        }
        if (vtx != nullptr) {
            put_be16(f, uint16_t(0xE000 | (vtx->band & 7) << 5 | (vtx->channel & 0x0F)));
            put_be16(f, uint16_t(0xE000 | (vtx->pit ? 0x10 : 0) | (vtx->power & 7)));
        }
        frames.push_back(f);
    }
    return frames;
}

std::vector<PulsePair> pulse_pairs(const sim::pins::Train &train)
{
    std::vector<PulsePair> pairs;
    uint32_t high = 0;
    uint32_t low = 0;
    for (const sim::pins::Step &step : train) {
        if (step.level != 0) {
            // A pair is complete only when the line rises again, so steps of the same level are
            // merged and whatever follows the last rise is not returned. High 10, low 20, high 30
            // gives just {10, 20}.
            if (low != 0) {
                pairs.push_back({high, low});
                high = 0;
                low = 0;
            }
            high += step.duration_us;
        } else {
            low += step.duration_us;
        }
    }
    return pairs;
}

uint8_t fport_checksum(const uint8_t *data, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += data[i];
        // The carry is added back after every byte, which keeps the sum within 8 bits: 0x80 + 0x90
        // = 0x110 becomes 0x11, and the checksum is 0xEE.
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return uint8_t(0xFF - sum);
}

Bytes fport_wire(const Bytes &body)
{
    // The two delimiters bypass the stuffing, so an unescaped 0x7E marks only the ends of a frame.
    Bytes out{0x7E};
    for (uint8_t b : body) {
        put_stuffed(out, b);
    }
    out.push_back(0x7E);
    return out;
}

// --- CRSF ----------------------------------------------------------------------------

// CRSF and GHST frames alike: address, length, type, payload, CRC-8 (0xD5) from the type.
Bytes addressed_frame(uint8_t address, uint8_t type, const Bytes &payload, Knobs knobs)
{
    // The length counts the type and the CRC besides the payload: 22 bytes of channels give 24.
    Bytes f{address, uint8_t(payload.size() + 2), type};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(uint8_t(crc8_d5(f.data() + 2, f.size() - 2) + (knobs.bad_checksum ? 1 : 0)));
    return f;
}

Bytes crsf_frame(uint8_t type, const Bytes &payload, Knobs knobs)
{
    return addressed_frame(0xC8, type, payload, knobs);
}

Bytes crsf_channels(const Channels &us, Knobs knobs)
{
    // 11 bits at 5/8 us per step from 880 us.
    std::vector<uint16_t> raw;
    for (size_t i = 0; i < 16; i++) {
        raw.push_back(clamp_round(((i < us.size() ? us[i] : 1500) - 880) * 8.0 / 5.0, 2047));
    }
    return crsf_frame(0x16, pack_bits(raw, 11), knobs);
}

uint16_t crsf_readback(uint16_t us)
{
    // 1500 us is sent as 992 and comes back exactly, while 1102 is sent as 355 and reads back as
    // 1101.
    return uint16_t(clamp_round((us - 880) * 8.0 / 5.0, 2047) * 5 / 8 + 880);
}

Bytes crsf_subset(uint8_t first, uint8_t res, const std::vector<uint16_t> &raw)
{
    // The low five bits give the first channel, the next two the resolution, from 10 bits for 0 to
    // 13 for 3. Only this byte masks res, so a larger one would pack values at a width the byte
    // does not state.
    Bytes payload{uint8_t((first & 0x1F) | (res & 3) << 5)};
    const Bytes packed = pack_bits(raw, 10 + res);
    payload.insert(payload.end(), packed.begin(), packed.end());
    return crsf_frame(0x17, payload);
}

Bytes crsf_link_statistics(uint8_t rssi1_minus_dbm, uint8_t rssi2_minus_dbm, uint8_t link_quality,
                           uint8_t active_antenna)
{
    // SNR, antenna, RF mode, then power and downlink values.
    return crsf_frame(0x14, {rssi1_minus_dbm, rssi2_minus_dbm, link_quality, 10, active_antenna, 2, 1, 80, 100, 5});
}

// --- FPort and FPort2 ------------------------------------------------------------------

Bytes fport_control(const Channels &us, Knobs knobs, uint8_t rssi)
{
    // The length, 25, counts the type, 22 channel bytes, flags and RSSI, but not itself or the
    // checksum.
    Bytes body{0x19, 0x00};
    const Bytes channels = packed_11bit(us, 16);
    body.insert(body.end(), channels.begin(), channels.end());
    body.push_back(knobs.failsafe ? 0x08 : 0x00);
    body.push_back(rssi);
    body.push_back(uint8_t(fport_checksum(body.data(), body.size()) + (knobs.bad_checksum ? 1 : 0)));
    // Stuffing comes last, so that the checksum and the length describe the plain bytes.
    return fport_wire(body);
}

Bytes fport_downlink(uint8_t primitive, uint16_t appid, uint32_t data)
{
    Bytes body{0x08, 0x01, primitive};
    put_le16(body, appid);
    put_le32(body, data);
    body.push_back(fport_checksum(body.data(), body.size()));
    return fport_wire(body);
}

Bytes fport_unstuff(const Bytes &stuffed)
{
    Bytes out;
    for (size_t i = 0; i < stuffed.size(); i++) {
        // An escape consumes the byte after it, so 7D 5E becomes 7E. A 0x7D at the very end has
        // nothing to undo and is kept; delimiters are not removed.
        out.push_back(stuffed[i] == 0x7D && i + 1 < stuffed.size() ? uint8_t(stuffed[++i] ^ 0x20) : stuffed[i]);
    }
    return out;
}

Bytes fport2_control(const Channels &us, uint8_t channels, Knobs knobs, uint8_t rssi)
{
    // The length counts the packed channels, flags and RSSI: 11 + 2, 22 + 2 or 33 + 2. Only 8, 16
    // and 24 channels give a length that fits the data.
    const uint8_t length = channels == 8 ? 0x0D : (channels == 16 ? 0x18 : 0x23);
    Bytes f{length, 0xFF};
    const Bytes packed = packed_11bit(us, channels);
    f.insert(f.end(), packed.begin(), packed.end());
    f.push_back(knobs.failsafe ? 0x08 : 0x00);
    f.push_back(rssi);
    // Unlike FPort, the checksum skips the length byte, and the frame goes out without delimiters
    // or stuffing.
    f.push_back(uint8_t(fport_checksum(f.data() + 1, f.size() - 1) + (knobs.bad_checksum ? 1 : 0)));
    return f;
}

Bytes fport2_downlink(uint8_t type, uint8_t primitive, uint16_t appid, uint32_t data)
{
    Bytes f{0x08, type, primitive};
    put_le16(f, appid);
    put_le32(f, data);
    f.push_back(fport_checksum(f.data() + 1, f.size() - 1));
    return f;
}

// --- GHST ------------------------------------------------------------------------------

Bytes ghst_frame(uint8_t type, const Bytes &payload, Knobs knobs)
{
    return addressed_frame(0x82, type, payload, knobs);
}

Bytes ghst_channels(uint8_t type, const std::vector<uint16_t> &primary_raw, const std::vector<uint8_t> &aux)
{
    Bytes payload;
    for (size_t k = 0; k < 4; k += 2) {
        // Missing primary channels go out at mid-scale, 2048 of 12 bits, and missing auxiliary
        // ones at 128 of 8 bits.
        const uint16_t a = k < primary_raw.size() ? primary_raw[k] : 2048;
        const uint16_t b = k + 1 < primary_raw.size() ? primary_raw[k + 1] : 2048;
        payload.push_back(uint8_t(a));
        // The middle byte holds the top of the first value and the bottom of the second: 0x123 and
        // 0x456 become 23 61 45.
        payload.push_back(uint8_t((a >> 8 & 0x0F) | (b & 0x0F) << 4));
        payload.push_back(uint8_t(b >> 4));
    }
    for (size_t k = 0; k < 4; k++) {
        payload.push_back(k < aux.size() ? aux[k] : 128);
    }
    return ghst_frame(type, payload);
}

Bytes ghst_link_statistics(uint8_t link_quality, uint8_t rssi_minus_dbm, uint8_t rf_mode, uint8_t type)
{
    // Channels 1-4 at the centre, then link quality, RSSI, RF mode, transmit power.
    Bytes payload{0x00, 0x08, 0x80, 0x00, 0x08, 0x80, link_quality, rssi_minus_dbm, rf_mode, 20};
    return ghst_frame(type, payload);
}

uint16_t ghst_raw(uint16_t us)
{
    // Quarter microseconds from 988 us: 1500 gives 2048, and 2012 is held at 4095.
    return clamp_round((us - 988) * 4.0, 4095);
}

// --- SRXL2 -----------------------------------------------------------------------------

Bytes srxl2_packet(uint8_t type, const Bytes &body, Knobs knobs)
{
    // The length is that of the whole packet: three header bytes, the body and two CRC bytes.
    Bytes p{0xA6, type, uint8_t(body.size() + 5)};
    p.insert(p.end(), body.begin(), body.end());
    put_be16(p, uint16_t(crc16_xmodem(p.data(), p.size()) + (knobs.bad_checksum ? 1 : 0)));
    return p;
}

Bytes srxl2_handshake(uint8_t source, uint8_t destination)
{
    // Priority, no baud rate beyond 115200, info, a unique id.
    return srxl2_packet(0x21, {source, destination, 10, 0, 0, 0x78, 0x56, 0x34, 0x12});
}

Bytes srxl2_channels(const std::vector<std::pair<uint8_t, uint16_t>> &values, uint8_t reply_id, int8_t rssi,
                     Knobs knobs)
{
    uint32_t mask = 0;
    for (const auto &[channel, value] : values) {
        // The mask has one bit a channel, so channels must be below 32 and listed once; a repeated
        // one would add a value that the mask does not announce.
        mask |= 1UL << channel;
    }
    Bytes body{uint8_t(knobs.failsafe ? 0x01 : 0x00), reply_id, uint8_t(rssi), 0, 0};
    put_le32(body, mask);
    // Values must follow the order of the mask's bits, so they are sent by rising channel number
    // whatever order the caller lists them in.
    for (uint8_t ch = 0; ch < 32; ch++) {
        for (const auto &[channel, value] : values) {
            if (channel == ch) {
                put_le16(body, value);
            }
        }
    }
    return srxl2_packet(0xCD, body, knobs);
}

Bytes srxl2_channel_data(const Channels &us, Knobs knobs, uint8_t reply_id)
{
    std::vector<std::pair<uint8_t, uint16_t>> values;
    for (size_t i = 0; i < us.size(); i++) {
        values.emplace_back(uint8_t(i), srxl2_value(throttle_first(us, i)));
    }
    return srxl2_channels(values, reply_id, 100, knobs);
}

uint16_t srxl2_value(uint16_t us)
{
    // 1194 us over the 16-bit range from 903 us.
    return clamp_round((us - 903) * 65536.0 / 1194.0 + 16, 65535);
}

uint16_t srxl2_readback(uint16_t us)
{
    // Dropping the low five bits truncates, which the 16 added in srxl2_value turns into rounding.
    // 1500 us is sent as 32784, shifts down to 1024, scales to 597 and gives 1500.
    return uint16_t(((uint32_t(srxl2_value(us)) >> 5) * 1194 >> 11) + 903);
}

}  // namespace rc_frames
