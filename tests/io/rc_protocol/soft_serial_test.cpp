// The software UART of the RC input pin, fed the pulse pairs of generated lines.
#include "io/rc_protocol/soft_serial.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/pins/pulse_train.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace {

using rc_frames::PulsePair;

struct Decoded {
    std::vector<uint8_t> bytes;
    std::vector<size_t> at_pair;  // the pair that completed each byte
};

Decoded run(SoftSerial &ss, const std::vector<PulsePair> &pairs)
{
    Decoded d;
    for (size_t i = 0; i < pairs.size(); i++) {
        uint8_t b;
        if (ss.process_pulse(pairs[i].high, pairs[i].low, b)) {
            d.bytes.push_back(b);
            d.at_pair.push_back(i);
        }
    }
    return d;
}

// A normal (idle-high) 8E2 line, the way the SBUS decoder hands an inverted one over.
sim::pins::Train idle_then_8e2(const std::vector<uint8_t> &bytes, uint32_t bit_us, uint32_t idle_us = 500)
{
    sim::pins::Train t{{1, idle_us}};
    const sim::pins::Train line = sim::pins::serial_8e2(bytes.data(), bytes.size(), bit_us, false);
    t.insert(t.end(), line.begin(), line.end());
    t.push_back({1, 500});
    t.push_back({0, bit_us});  // the next start bit closes the last byte
    t.push_back({1, bit_us});
    return t;
}

TEST(SoftSerial, SbusHeaderAt100000Baud8E2IsReturnedOnceAllTwelveBitsAreSeen)
{
    SoftSerial ss(100000, SoftSerial::SERIAL_CONFIG_8E2I);
    // 0x0F: start, 1111 0000, parity 0, two stop bits: low 10, high 40, low 50, high 20+.
    const std::vector<PulsePair> pairs = rc_frames::pulse_pairs(idle_then_8e2({0x0F}, 10));
    ASSERT_EQ(pairs.size(), 3u);
    const Decoded d = run(ss, pairs);
    ASSERT_EQ(d.bytes, (std::vector<uint8_t>{0x0F}));
    EXPECT_EQ(d.at_pair[0], 2u) << "only the pair holding the stop bits completes it";
    EXPECT_EQ(ss.get_byte_timestamp_us(), 500u + 10 + 40 + 50) << "the start of that pair";
}

TEST(SoftSerial, BytesBackToBackAndAcrossIdle)
{
    const std::vector<uint8_t> bytes{0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0, 0x80, 0x01};
    SoftSerial ss8e2(100000, SoftSerial::SERIAL_CONFIG_8E2I);
    EXPECT_EQ(run(ss8e2, rc_frames::pulse_pairs(idle_then_8e2(bytes, 10))).bytes, bytes);

    // 8N1 at 115200: bit edges on the nearest us.
    sim::pins::Train t{{1, 300}};
    for (uint8_t b : bytes) {
        const sim::pins::Train one = sim::pins::serial_8n1(&b, 1, 115200, false);
        t.insert(t.end(), one.begin(), one.end());
        t.push_back({1, 37});  // a little idle between some bytes
    }
    t.push_back({0, 9});
    t.push_back({1, 9});
    SoftSerial ss8n1(115200, SoftSerial::SERIAL_CONFIG_8N1);
    EXPECT_EQ(run(ss8n1, rc_frames::pulse_pairs(t)).bytes, bytes);
}

// The check fails at the pair that also holds the next byte's start bit, so that byte
// is lost with it; the UART then starts again at the following start bit.
TEST(SoftSerial, WrongParityGivesNothingAndTheNextStartBitResynchronises)
{
    // 0x01 with an even-parity bit of 0 (it needs 1).
    sim::pins::Train t{{1, 500}, {0, 10}, {1, 10}, {0, 80}, {1, 20}};
    const sim::pins::Train good = idle_then_8e2({0x00, 0x5A}, 10, 300);
    t.insert(t.end(), good.begin(), good.end());
    SoftSerial ss(100000, SoftSerial::SERIAL_CONFIG_8E2I);
    EXPECT_EQ(run(ss, rc_frames::pulse_pairs(t)).bytes, (std::vector<uint8_t>{0x5A}));
}

TEST(SoftSerial, AZeroWidthPairResetsTheByteUnderWay)
{
    std::vector<PulsePair> pairs = rc_frames::pulse_pairs(idle_then_8e2({0x3C, 0x3C}, 10));
    SoftSerial ss(100000, SoftSerial::SERIAL_CONFIG_8E2I);
    ASSERT_EQ(run(ss, pairs).bytes.size(), 2u);
    // Edges lost in the first byte: the capture's marker pair, then the rest of the line.
    pairs.insert(pairs.begin() + 2, PulsePair{123, 0});
    SoftSerial cut(100000, SoftSerial::SERIAL_CONFIG_8E2I);
    EXPECT_EQ(run(cut, pairs).bytes, (std::vector<uint8_t>{0x3C})) << "only the byte after the marker";
}

// A long idle line before a byte: its bit count needs more than 32 bits at 200000 baud
// (21473 us is the width whose 32-bit product wraps to less than one bit).
TEST(SoftSerial, LongIdleBeforeAByteAt200000Baud)
{
    for (uint32_t idle_us : {21473u, 65535u}) {
        SoftSerial ss(200000, SoftSerial::SERIAL_CONFIG_8E2I);
        const Decoded d = run(ss, rc_frames::pulse_pairs(idle_then_8e2({0x0F, 0x42}, 5, idle_us)));
        EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0x0F, 0x42})) << idle_us;
    }
}

}  // namespace
