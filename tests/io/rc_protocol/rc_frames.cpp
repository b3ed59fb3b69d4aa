#include "tests/io/rc_protocol/rc_frames.h"

#include <math.h>

#include <array>

#include "sim/board/rc_receiver.h"

namespace rc_frames {

namespace {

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
    if (us.size() < 3 || i >= 3) {
        return us[i];
    }
    static const size_t pilot[] = {2, 0, 1};
    return us[pilot[i]];
}

void append_crc16(Bytes &frame, bool bad)
{
    put_be16(frame, uint16_t(crc16_xmodem(frame.data(), frame.size()) + (bad ? 1 : 0)));
}

}  // namespace

uint16_t crc16_xmodem(const uint8_t *data, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = uint16_t(crc ^ data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) != 0 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint8_t crc8_07(const uint8_t *data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) != 0 ? uint8_t(crc << 1 ^ 0x07) : uint8_t(crc << 1);
        }
    }
    return crc;
}

Bytes sbus(const Channels &us, Knobs knobs)
{
    std::array<uint16_t, sim::pins::kSbusChannels> raw{};
    for (size_t i = 0; i < raw.size() && i < us.size(); i++) {
        raw[i] = sim::board::RcReceiver::sbus_value(us[i]);
    }
    const sim::pins::SbusFrame f = sim::pins::sbus_frame_bytes(raw, knobs.failsafe ? 0x08 : 0x00);
    return Bytes(f.begin(), f.end());
}

uint16_t sbus_readback(uint16_t us)
{
    return uint16_t(sim::board::RcReceiver::sbus_value(us) * 1000 / 1600 + 875);
}

Bytes ibus(const Channels &us, Knobs knobs)
{
    Bytes f{0x20, 0x40};
    for (size_t i = 0; i < 14; i++) {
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
    const uint16_t checksum = uint16_t(0xFFFF - sum + (knobs.bad_checksum ? 1 : 0));
    f.push_back(uint8_t(checksum));
    f.push_back(uint8_t(checksum >> 8));
    return f;
}

Bytes sumd(const Channels &us, Knobs knobs)
{
    Bytes f{0xA8, uint8_t(knobs.failsafe ? 0x81 : 0x01), uint8_t(us.size())};
    for (size_t i = 0; i < us.size(); i++) {
        put_be16(f, uint16_t(throttle_first(us, i) * 8));
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

Bytes srxl(uint8_t variant, const Channels &us, Knobs knobs)
{
    const size_t channels = variant == 1 ? 12 : 16;
    Bytes f{uint8_t(variant == 1 ? 0xA1 : 0xA2)};
    for (size_t i = 0; i < channels; i++) {
        const uint16_t width = i < us.size() ? us[i] : 1500;
        put_be16(f, clamp_round((width - 800) * 4096.0 / 1400.0, 4095));
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

uint16_t srxl_readback(uint16_t us)
{
    return uint16_t(clamp_round((us - 800) * 4096.0 / 1400.0, 4095) * 1400 / 4096 + 800);
}

uint16_t srxl5_word(uint8_t channel, uint16_t us)
{
    return uint16_t(channel << 11 | clamp_round((us - 1500) * 876.0 / 500.0 + 1024, 2047));
}

uint16_t srxl5_extra_word(uint8_t slot, uint16_t raw9)
{
    return uint16_t(12 << 11 | (slot & 7) << 9 | (raw9 & 0x1FF));
}

Bytes srxl5(uint8_t flags, const std::vector<uint16_t> &words, Knobs knobs)
{
    Bytes f{0xA5, flags};
    for (size_t i = 0; i < 7; i++) {
        put_be16(f, i < words.size() ? words[i] : 0xFFFF);
    }
    append_crc16(f, knobs.bad_checksum);
    return f;
}

uint16_t st24_readback(uint16_t us)
{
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
        data.push_back(uint8_t(a >> 4));
        data.push_back(uint8_t((a & 0x0F) << 4 | b >> 8));
        data.push_back(uint8_t(b));
    }
    if (length != 0) {
        data.resize(size_t(length) - 2);
    }
    Bytes f{0x55, 0x55, uint8_t(data.size() + 2), type};
    f.reserve(f.size() + data.size() + 1);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(uint8_t(crc8_07(f.data() + 2, f.size() - 2) + (knobs.bad_checksum ? 1 : 0)));
    return f;
}

uint16_t dsm_word(uint8_t channel, uint16_t us, uint8_t shift)
{
    const double value = (us - 1500) * 1.7 + 1024;
    const uint16_t v = shift == 11 ? clamp_round(value, 2047) : clamp_round(value / 2, 1023);
    return uint16_t(channel << shift | v);
}

uint16_t dsm_readback(uint16_t us, uint8_t shift)
{
    const uint16_t mask = uint16_t((1U << shift) - 1);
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
    for (size_t first = 0; first < us.size(); first += per_frame) {
        Bytes f{0x00, uint8_t(shift == 11 ? 0xA2 : 0x01)};
        for (size_t i = first; i < first + per_frame; i++) {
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

}  // namespace rc_frames
