/*
 * Checks the pulse trains that stand for receiver signals, and the generator that plays them on a
 * pad. A train is a list of steps, each a level and a duration, so the tests decode it again by
 * sampling the level at chosen times or by collecting its rising edges. The generator test needs
 * the GPIO model powered on and a simulation running, and compares the level changes a listener
 * saw with their exact times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/gpio_model.h"
#include "sim/pins/pulse_generator.h"
#include "sim/pins/pulse_train.h"

namespace {

using namespace sim::pins;

// The level of a train at `t` us from its start.
uint8_t level_at(const Train &train, uint64_t t)
{
    // Takes each step's duration off `t` until it falls inside one. A time exactly on an edge
    // belongs to the later step, and a time past the end gets the last level. The train must not
    // be empty.
    for (const Step &step : train) {
        if (t < step.duration_us) {
            return step.level;
        }
        t -= step.duration_us;
    }
    return train.back().level;
}

// Times of the rising edges of a train.
std::vector<uint64_t> rising_edges(const Train &train)
{
    std::vector<uint64_t> edges;
    uint64_t t = 0;
    for (size_t i = 0; i < train.size(); i++) {
        // The first step is no edge, since nothing comes before it. Any later high step counts as
        // one, which relies on neighbouring steps having different levels.
        if (i > 0 && train[i].level == 1) {
            edges.push_back(t);
        }
        t += train[i].duration_us;
    }
    return edges;
}

TEST(PulseTrain, PpmSumChannelsAreRisingEdgeIntervals)
{
    // Four channels need five edges. The first comes after the 400 us low pulse, and each channel
    // adds its value: 400, 1400, 2900, 4900, 6000.
    const Train frame = ppm_sum_frame({1000, 1500, 2000, 1100}, 20000, 400);
    EXPECT_EQ(train_length_us(frame), 20000u);
    EXPECT_EQ(frame.front().level, 0);
    EXPECT_EQ(frame.front().duration_us, 400u);
    EXPECT_EQ(rising_edges(frame), (std::vector<uint64_t>{400, 1400, 2900, 4900, 6000}));
    EXPECT_EQ(frame.back().level, 1);
    EXPECT_EQ(frame.back().duration_us, 20000u - 6000u) << "sync gap after the last separator";
}

TEST(PulseTrain, SbusFrameDecodesBackFromTheInvertedLine)
{
    std::array<uint16_t, kSbusChannels> raw{};
    for (size_t i = 0; i < raw.size(); i++) {
        // Every channel gets its own value within 11 bits, so a swapped or shifted channel changes
        // the bytes.
        raw[i] = uint16_t(172 + 100 * i);
    }
    // Sixteen channels of 11 bits fill bytes 1 to 22 exactly. With all bits of the last channel
    // set, byte 22 must be 0xFF.
    raw[15] = 2047;
    const SbusFrame bytes = sbus_frame_bytes(raw, 0x0C);
    EXPECT_EQ(bytes[0], 0x0F);
    EXPECT_EQ(bytes[23], 0x0C);
    EXPECT_EQ(bytes[22], 0xFF) << "the top 8 bits of channel 16";
    EXPECT_EQ(bytes[1], uint8_t(172));

    const Train train = sbus_frame(raw, 0x0C, 14000);
    EXPECT_EQ(train_length_us(train), 14000u);
    EXPECT_EQ(train.front().level, 1) << "start bit is high on the inverted line";
    EXPECT_EQ(train.back().level, 0) << "the inverted line idles low";
    // Sample each bit in its middle, un-invert, check start, parity and stop bits.
    for (size_t n = 0; n < kSbusFrameLength; n++) {
        // A byte takes 12 bits of 10 us: start, eight data, parity and two stop bits.
        const uint64_t base = n * 120;
        // The XOR undoes the inversion. Bit 3 of byte 2, for example, is sampled at 240 + 30 + 5 =
        // 275 us.
        auto bit = [&](int i) { return uint8_t(level_at(train, base + 10 * i + 5) ^ 1u); };
        EXPECT_EQ(bit(0), 0) << "start " << n;
        uint8_t value = 0, parity = 0;
        for (int i = 0; i < 8; i++) {
            value |= uint8_t(bit(1 + i) << i);
            parity ^= bit(1 + i);
        }
        EXPECT_EQ(value, bytes[n]) << n;
        EXPECT_EQ(bit(9), parity) << "even parity " << n;
        EXPECT_EQ(bit(10), 1);
        EXPECT_EQ(bit(11), 1);
    }
}

TEST(PulseTrain, Serial8N1KeepsAFractionalBitTimeOnAverage)
{
    const std::vector<uint8_t> bytes{0x55, 0x00, 0xFF, 0xA5};
    for (bool inverted : {false, true}) {
        // Edges have to be rounded from their exact times, not bit by bit: 40 bits of 9 us would
        // make 360 us, more than a whole bit too long.
        const Train train = serial_8n1(bytes.data(), bytes.size(), 115200, inverted);
        // 40 bits of 8.68 us: the last edge on the nearest us of 347.2.
        EXPECT_EQ(train_length_us(train), 347u);
        const uint8_t mark = inverted ? 0 : 1;
        for (size_t n = 0; n < bytes.size(); n++) {
            // Bit i of byte n sampled in its middle, at its exact time.
            auto bit = [&](int i) { return uint8_t(level_at(train, uint64_t((n * 10 + i + 0.5) * 1e6 / 115200))); };
            EXPECT_NE(bit(0), mark) << "start " << n;
            uint8_t value = 0;
            for (int i = 0; i < 8; i++) {
                value |= uint8_t((bit(1 + i) == mark ? 1 : 0) << i);
            }
            EXPECT_EQ(value, bytes[n]) << n;
            EXPECT_EQ(bit(9), mark) << "stop " << n;
        }
        // Every step a whole number of us within one of the exact bit time.
        for (const Step &step : train) {
            // A step may span several equal bits, so its distance to the nearest whole number of
            // bits is measured. A 9 us step is 1.037 bits, about 0.3 us off.
            const double bits = step.duration_us * 115200.0 / 1e6;
            EXPECT_LT(std::abs(bits - std::round(bits)) * 1e6 / 115200.0, 1.0);
        }
    }
}

TEST(PulseGenerator, PlaysEdgesAtTheirTimesRepeatsAndStops)
{
    mcu::host::gpio_power_on();
    kernel::host::Simulation sim;
    const mcu::Line pad = mcu::line(mcu::PORT_B, 5);
    // Static because the listener cannot capture, and cleared because it would otherwise keep its
    // contents if the test ran again in the same process.
    static std::vector<std::pair<uint64_t, uint8_t>> seen;
    seen.clear();
    ASSERT_TRUE(mcu::host::add_level_listener([](mcu::Line l, uint8_t level, void *) {
        if (l == mcu::line(mcu::PORT_B, 5)) {
            seen.emplace_back(kernel::host::clock().now(), level);
        }
    }, nullptr));

    PulseGenerator generator(pad);
    generator.play(square_wave(5, 2), true);
    sim.run_for(30);
    // One pass is two periods of 10 us, so the edge at 20 is the repeat, following without a gap.
    // The edge at 30 falls on the end of the run and is still played.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint8_t>>{
                        {0, 1}, {5, 0}, {10, 1}, {15, 0}, {20, 1}, {25, 0}, {30, 1}}));
    generator.stop();
    sim.run_for(100);
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(mcu::line_read(pad), 1) << "the pad keeps its level";
    // One fewer than the seven levels the listener saw.
    EXPECT_EQ(generator.edges(), 6u);

    // Played once, the train ends and the pad holds its last level.
    generator.play(square_wave(5, 1));
    sim.run_for(100);
    EXPECT_FALSE(generator.playing());
    // The single period ends low, so the pad has left the high level that stop() had kept.
    EXPECT_EQ(mcu::line_read(pad), 0);
}

}  // namespace
