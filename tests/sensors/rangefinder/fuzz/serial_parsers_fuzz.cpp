// libFuzzer target for the serial rangefinders' byte-stream parsers. The first input byte
// chooses the mode:
//   below 0x80  the rest is one byte stream fed to every parser; every reading a parser
//               reports must come from the bytes just fed forming a valid frame by the
//               protocol's own rules (checked here, apart from the parsers), and every
//               value must be a number;
//   from 0x80   a valid frame of the protocol picked by the next byte, its reading from
//               the two bytes after, is cut short (bit 0x40) or has one byte of its checked
//               part changed (position and change from the next two bytes); the parser must
//               give no reading for it.
// Each parser lives on the heap at its own size, so that a write past its buffers is seen.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "sensors/rangefinder/rangefinder_serial_parsers.h"
#include "tests/sensors/rangefinder/frames.h"

namespace {

using namespace rangefinder_frames;

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// The last `n` bytes fed; empty when fewer were fed.
Bytes tail(const Bytes &fed, size_t n)
{
    return fed.size() < n ? Bytes() : Bytes(fed.end() - long(n), fed.end());
}

bool modbus_ok(const Bytes &f)
{
    const uint16_t crc = modbus_crc(f, f.size() - 2);
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

void check_line(const TextLineParser &p, uint8_t allowed)
{
    require(p.length() <= TextLineParser::MAX_LEN);
    require(strlen(p.line()) == p.length());
    for (uint8_t i = 0; i < p.length(); i++) {
        const char c = p.line()[i];
        const bool digit = c >= '0' && c <= '9';
        const bool point = c == '.' || c == '-';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        require(((allowed & TextLineParser::DIGITS) && digit) || ((allowed & TextLineParser::POINT_AND_MINUS) && point) ||
                ((allowed & TextLineParser::LETTERS) && letter));
    }
}

// The sentence from the last '$' fed: its checksum as the protocol computes it.
void check_nmea_sentence(const Bytes &fed)
{
    size_t start = fed.size();
    while (start > 0 && fed[start - 1] != '$') {
        start--;
    }
    require(start > 0);
    uint8_t x = 0;
    size_t i = start;
    for (; i < fed.size() && fed[i] != '*'; i++) {
        x ^= fed[i];
    }
    require(i + 2 < fed.size());
    auto hex = [](uint8_t c) { return c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10); };
    require(((hex(fed[i + 1]) << 4) | hex(fed[i + 2])) == x);
}

struct Parsers {
    std::unique_ptr<TextLineParser> lightware_text{
        new TextLineParser(TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS, '\r')};
    std::unique_ptr<TextLineParser> maxsonar{new TextLineParser(TextLineParser::DIGITS, '\r')};
    std::unique_ptr<TextLineParser> wasp{new TextLineParser(
        TextLineParser::LETTERS | TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS, '\n')};
    std::unique_ptr<BenewakeParser> benewake{new BenewakeParser};
    std::unique_ptr<LightWareBinaryParser> lightware_binary{new LightWareBinaryParser};
    std::unique_ptr<USD1SerialParser> usd1{new USD1SerialParser};
    std::unique_ptr<LeddarOneReply> leddarone{new LeddarOneReply};
    std::unique_ptr<NMEAParser> nmea{new NMEAParser};
    std::unique_ptr<BLPingParser> blping{new BLPingParser};
    std::unique_ptr<LanbaoParser> lanbao{new LanbaoParser};
    std::unique_ptr<LeddarVu8Parser> leddarvu8{new LeddarVu8Parser};
    std::unique_ptr<GYUS42v2Frame> gyus42{new GYUS42v2Frame};
    std::unique_ptr<TeraRangerSerialParser> teraranger{new TeraRangerSerialParser};
    Bytes gyus42_pending;
};

void feed_stream(Parsers &p, const uint8_t *data, size_t size)
{
    Bytes fed;
    for (size_t i = 0; i < size; i++) {
        const uint8_t c = data[i];
        fed.push_back(c);
        if (p.lightware_text->parse(c)) {
            check_line(*p.lightware_text, TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS);
        }
        if (p.maxsonar->parse(c)) {
            check_line(*p.maxsonar, TextLineParser::DIGITS);
        }
        if (p.wasp->parse(c)) {
            check_line(*p.wasp, TextLineParser::LETTERS | TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS);
        }
        if (p.benewake->parse(c)) {
            const Bytes f = tail(fed, 9);
            require(!f.empty() && f[0] == 0x59 && f[1] == 0x59 && sum8(f, 0, 8) == f[8]);
            require(p.benewake->distance_cm() == (f[2] | (f[3] << 8)));
        }
        if (p.lightware_binary->parse(c)) {
            const Bytes f = tail(fed, 2);
            require(!f.empty() && (f[0] & 0x80) != 0 && (f[1] & 0x80) == 0);
            require(p.lightware_binary->distance_cm() < 0x4000);
        }
        if (p.usd1->parse(c)) {
            const Bytes f = tail(fed, 6);
            require(!f.empty() && (f[0] == 'H' || f[0] == 0xFE));
            require(f[0] == 'H' || sum8(f, 1, 5) == f[5]);
            require(p.usd1->cm_per_unit() == 1.0f || p.usd1->cm_per_unit() == 2.5f);
        }
        if (!p.leddarone->add(c)) {
            p.leddarone->reset();
            require(p.leddarone->add(c));
        }
        if (p.leddarone->complete()) {
            float mm;
            if (p.leddarone->decode(mm)) {
                const Bytes f = tail(fed, 25);
                require(f[1] == 4 && modbus_ok(f) && f[10] >= 1 && f[10] <= 3 && mm >= 0 && mm <= 65535);
            }
            p.leddarone->reset();
        }
        float value;
        switch (p.nmea->parse(c, value)) {
        case NMEAParser::Result::DISTANCE:
            require(isfinite(value) && value >= 0);
            check_nmea_sentence(fed);
            break;
        case NMEAParser::Result::TEMPERATURE:
            require(isfinite(value));
            check_nmea_sentence(fed);
            break;
        case NMEAParser::Result::NONE:
            break;
        }
        if (p.blping->parse(c)) {
            const size_t length = p.blping->payload_length();
            const Bytes f = tail(fed, 8 + length + 2);
            require(!f.empty() && f[0] == 'B' && f[1] == 'R' && (f[2] | (f[3] << 8)) == int(length));
            uint16_t sum = 0;
            for (size_t k = 0; k < 8 + length; k++) {
                sum = uint16_t(sum + f[k]);
            }
            require((f[8 + length] | (f[9 + length] << 8)) == sum);
            const size_t kept = length < BLPingParser::PAYLOAD_MAX ? length : BLPingParser::PAYLOAD_MAX;
            require(memcmp(p.blping->payload(), f.data() + 8, kept) == 0);
        }
        if (p.lanbao->parse(c)) {
            const Bytes f = tail(fed, 6);
            require(!f.empty() && f[0] == 0xA5 && f[1] == 0x5A && modbus_ok(f));
        }
        if (p.leddarvu8->parse(c)) {
            const Bytes f = tail(fed, 21);
            require(!f.empty() && f[0] == 1 && f[1] == 4 && f[2] == 16 && modbus_ok(f));
        }
        if (p.teraranger->parse(c)) {
            const Bytes f = tail(fed, 5);
            require(!f.empty() && f[0] == 'T' && crc8(f, 4) == f[4]);
        }
        // The GY-US42v2 takes bytes only as many as its frame misses.
        p.gyus42_pending.push_back(c);
        if (p.gyus42_pending.size() == p.gyus42->missing()) {
            if (p.gyus42->add(p.gyus42_pending.data(), uint8_t(p.gyus42_pending.size()))) {
                const Bytes f = tail(fed, 7);
                require(f[0] == 'Z' && sum8(f, 0, 6) == f[6]);
            }
            p.gyus42_pending.clear();
        }
    }
}

// A frame of protocol `which` with a reading from `value`, the span of bytes its check
// covers, and whether the parser reads a frame from it.
struct Case {
    Bytes frame;
    size_t checked_from;
    size_t checked_to;
    bool has_check;
};

Case make_case(uint8_t which, uint16_t value)
{
    switch (which % 12) {
    case 0:
        return {benewake(value), 0, 9, true};
    case 1:
        return {usd1(value), 0, 6, true};
    case 2:
        return {leddarone_reply({value}), 0, 25, true};
    case 3: {
        Bytes s = nmea("SDDPT," + std::to_string(value % 1000) + ".5,0.0");
        s.pop_back();  // ended by CR alone, so that every cut takes its end
        return {s, 1, s.size() - 4, true};
    }
    case 4: {
        const Bytes f = blping_distance(value, 50);
        return {f, 0, f.size(), true};
    }
    case 5:
        return {lanbao(value), 0, 6, true};
    case 6:
        return {leddarvu8_reply(1, {value}), 0, 21, true};
    case 7:
        return {gyus42v2(value), 0, 7, true};
    case 8:
        return {teraranger(value), 0, 5, true};
    case 9:
        return {text(std::to_string(value % 10000) + ".5\r"), 0, 0, false};
    case 10:
        return {lightware_binary(value), 0, 0, false};
    default:
        return {text("R" + std::to_string(value % 1000) + "\r"), 0, 0, false};
    }
}

// Whether the parser of protocol `which` reports a reading for `bytes`.
bool reads(uint8_t which, const Bytes &bytes)
{
    Parsers p;
    bool found = false;
    float value;
    for (uint8_t c : bytes) {
        switch (which % 12) {
        case 0:
            found |= p.benewake->parse(c);
            break;
        case 1:
            found |= p.usd1->parse(c);
            break;
        case 2:
            found |= p.leddarone->add(c) && p.leddarone->complete() && p.leddarone->decode(value);
            break;
        case 3:
            found |= p.nmea->parse(c, value) != NMEAParser::Result::NONE;
            break;
        case 4:
            found |= p.blping->parse(c);
            break;
        case 5:
            found |= p.lanbao->parse(c);
            break;
        case 6:
            found |= p.leddarvu8->parse(c);
            break;
        case 7:
            found |= p.gyus42->add(&c, 1);
            break;
        case 8:
            found |= p.teraranger->parse(c);
            break;
        case 9:
            found |= p.lightware_text->parse(c);
            break;
        case 10:
            found |= p.lightware_binary->parse(c);
            break;
        default:
            found |= p.maxsonar->parse(c);
            break;
        }
    }
    return found;
}

void check_broken_frame(const uint8_t *data, size_t size)
{
    if (size < 6) {
        return;
    }
    const bool cut = (data[0] & 0x40) != 0;
    const uint8_t which = data[1];
    const Case c = make_case(which, uint16_t(data[2] | (data[3] << 8)));
    require(reads(which, c.frame));
    Bytes broken = c.frame;
    if (cut) {
        broken.resize(broken.size() - 1 - data[4] % broken.size());
    } else {
        if (!c.has_check) {
            return;
        }
        const size_t at = c.checked_from + data[4] % (c.checked_to - c.checked_from);
        const uint8_t changed = uint8_t(broken[at] ^ (data[5] == 0 ? 1 : data[5]));
        // A new sentence start or end changes the framing, not the content.
        if (which % 12 == 3 && (changed == '$' || changed == '*' || changed == '\r' || changed == '\n')) {
            return;
        }
        broken[at] = changed;
    }
    require(!reads(which, broken));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] < 0x80) {
        Parsers parsers;
        feed_stream(parsers, data + 1, size - 1);
    } else {
        check_broken_frame(data, size);
    }
    return 0;
}
