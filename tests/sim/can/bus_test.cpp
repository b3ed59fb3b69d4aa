#include "sim/can/bus.h"

#include <gtest/gtest.h>

#include "sim/can/scripted_node.h"
#include "sim/clock/clock.h"

namespace {

using sim::can::Frame;

Frame frame(uint32_t id, bool extended = false, uint8_t dlc = 0, bool remote = false)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.dlc = dlc;
    f.remote = remote;
    return f;
}

// Runs everything due on the clock, as the kernel does when every context waits.
void run_clock(sim::Clock &clock, uint64_t until)
{
    sim::DueEvent due;
    while (clock.events().next_time() <= until && clock.events().pop_due(until, &due)) {
        clock.advance_to(due.time);
        due.fn(due.arg);
    }
    clock.advance_to(until);
}

TEST(CanBus, FrameLengthCountsStuffBits)
{
    // Identifier 0, no data: 19 zero bits and a zero CRC make 34 equal bits, 6 stuff bits,
    // then delimiter, acknowledge, delimiter, end of frame and interframe space.
    EXPECT_EQ(sim::can::frame_bits(frame(0)), 34u + 6u + 13u);
    // Without equal runs of five no stuff bit is added: 0x555 alternates through the
    // identifier, yet the total is at least the unstuffed 108 + 3 bits for 8 data bytes.
    Frame full = frame(0x555, false, 8);
    EXPECT_GE(sim::can::frame_bits(full), 111u);
    EXPECT_LE(sim::can::frame_bits(full), 135u);
    EXPECT_GT(sim::can::frame_bits(frame(0x1FFFFFFF, true, 8)), sim::can::frame_bits(full));
}

TEST(CanBus, ArbitrationAndFrameTimes)
{
    sim::Clock clock;
    sim::can::Bus bus(clock, 500000);
    sim::can::ScriptedNode a(bus);
    sim::can::ScriptedNode b(bus);
    sim::can::ScriptedNode listener(bus);
    // Offered at the same instant: the lower identifier first, and on the same base
    // identifier the standard frame before the extended and the data before the remote.
    a.send(frame(0x123, true, 2));
    a.send(frame(0x100, false, 0, true));
    b.send(frame(0x100, false, 1));
    b.send(frame(0x100u << 18, true, 1));
    run_clock(clock, 10000);
    const auto &heard = listener.received_frames();
    ASSERT_EQ(heard.size(), 4u);
    // Each node offers its queue head. a's extended 0x123 has base identifier 0 and wins.
    EXPECT_EQ(heard[0].frame, frame(0x123, true, 2));
    EXPECT_EQ(heard[1].frame, frame(0x100, false, 1));
    EXPECT_EQ(heard[2].frame, frame(0x100, false, 0, true));
    EXPECT_EQ(heard[3].frame, frame(0x100u << 18, true, 1));
    // Back to back at 2 us per bit.
    uint64_t end = 0;
    for (const auto &r : heard) {
        end += 2 * sim::can::frame_bits(r.frame);
        EXPECT_EQ(r.time_us, end);
    }
    EXPECT_EQ(bus.frames_ok(), 4u);
}

TEST(CanBus, ReplyRuleAndDisturbance)
{
    sim::Clock clock;
    sim::can::Bus bus(clock, 1000000);
    sim::can::ScriptedNode asker(bus);
    sim::can::ScriptedNode answerer(bus);
    answerer.set_reply([](const Frame &in, Frame &out) {
        out = in;
        out.id = in.id + 1;
        return true;
    });
    bus.disturb(2);
    asker.send_at(100, frame(0x10));
    run_clock(clock, 5000);
    EXPECT_EQ(bus.error_frames(), 2u);
    EXPECT_EQ(asker.errors_seen(), 2u);
    EXPECT_EQ(answerer.errors_seen(), 2u);
    ASSERT_EQ(asker.received_frames().size(), 1u);
    EXPECT_EQ(asker.received_frames()[0].frame.id, 0x11u);
    const uint64_t first_end = 100 + 2 * sim::can::error_frame_bits(frame(0x10)) + sim::can::frame_bits(frame(0x10));
    EXPECT_EQ(answerer.received_frames()[0].time_us, first_end);
}

}  // namespace
