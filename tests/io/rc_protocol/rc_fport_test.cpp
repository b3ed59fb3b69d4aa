// FPort and FPort2 receivers on one wire of the booted board (SERIAL1_OPTIONS half
// duplex): their polls answered with the FrSky telemetry's packets while they listen,
// checked as the receiver sees them, and the transmitter's uplink packets handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/io/rc_protocol/fake_rc_port.h"
#include "tests/io/rc_protocol/rc_protocol_rig.h"
#include "tests/io/rc_protocol/recording_telemetry.h"

namespace {

using P = NV_RCProtocol;
using rc_frames::Bytes;
using rc_test::ListeningReceiver;
using rc_test::on_board;
using rc_test::Receiver;
using rc_test::Rig;
using Packet = SPortPacket;

constexpr uint32_t OPTION_FPORT_PAD = 1U << 3;
constexpr uint32_t PERIOD_US = 9000;

// Packets whose bytes include the delimiter and the escape, which go out stuffed.
const std::vector<Packet> &packets()
{
    static const std::vector<Packet> p = {
        {0, 0x10, 0x7E7D, 0x12347E56}, {0, 0x10, 0x0800, 0x7D7D7D7D}, {0, 0x10, 0x5003, 0x01020304}};
    return p;
}

void queue_packets()
{
    RecordingTelemetry &telemetry = RecordingTelemetry::reset();
    for (const Packet &p : packets()) {
        ASSERT_TRUE(telemetry.queue_downlink(p));
    }
}

// The S.Port packet of a reply's ten bytes: frame id, data id, data.
Packet packet_of(const Bytes &b)
{
    return Packet{0, b[2], uint16_t(b[3] | b[4] << 8),
                  uint32_t(b[5]) | uint32_t(b[6]) << 8 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 24};
}

bool same(const Packet &a, const Packet &b)
{
    return a.frame == b.frame && a.appid == b.appid && a.data == b.data;
}

// The period of a reply: the receiver sends at the start of every period from its first.
uint32_t period_of(const Rig &rig, const ListeningReceiver::Reply &r)
{
    return uint32_t((r.start_ns - rig.uart.byte_times_ns().front()) / (PERIOD_US * 1000ULL));
}

// The replies once the receiver stopped and the last one is through.
std::vector<ListeningReceiver::Reply> replies_when_stopped(Rig &rig)
{
    rig.uart.stop();
    rig.wait_ms(20);
    return rig.uart.replies();
}

TEST(FportOneWire, PollsAreAnsweredWithinTheirWindowWithTheTelemetryPackets)
{
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "option 8" : "no option");
        on_board([&](Rig &rig) {
            queue_packets();
            rig.set_options(pad ? OPTION_FPORT_PAD : 0);
            const Receiver fport = rc_test::fport_receiver(true);
            rig.start_for(fport, true);
            rig.play_on_uart(fport);
            rig.wait_for_lock(1000);
            ASSERT_EQ(rig.rc.protocol_detected(), P::FPORT);
            EXPECT_TRUE(rig.read_input_for(200));
            EXPECT_EQ(rig.channel_pulses(16), fport.readback);

            const std::vector<ListeningReceiver::Reply> replies = replies_when_stopped(rig);
            ASSERT_GE(replies.size(), 200000 / PERIOD_US - 1) << "a reply to every poll after the lock";
            std::vector<uint32_t> periods;
            for (size_t i = 0; i < replies.size(); i++) {
                const ListeningReceiver::Reply &r = replies[i];
                SCOPED_TRACE(i);
                periods.push_back(period_of(rig, r));
                EXPECT_LE(r.after_our_last_ns, 2500000u) << "within 2500 us of the poll's last byte";
                Bytes wire = r.bytes;
                if (pad) {
                    ASSERT_EQ(wire.front(), 0xFF);
                    wire.erase(wire.begin());
                }
                const Bytes b = rc_frames::fport_unstuff(wire);
                ASSERT_EQ(b.size(), 10u);
                size_t stuffed = 0;
                for (uint8_t v : b) {
                    stuffed += v == 0x7E || v == 0x7D ? 1 : 0;
                }
                EXPECT_EQ(r.bytes.size(), (pad ? 11 : 10) + stuffed);
                EXPECT_EQ(b[0], 0x08);
                EXPECT_EQ(b[1], 0x81);
                EXPECT_EQ(b[9], rc_frames::fport_checksum(b.data(), 9));
                const Packet want = i < packets().size() ? packets()[i] : Packet{};
                EXPECT_TRUE(same(packet_of(b), want)) << "the packets in turn, then empty ones";
            }
            for (size_t i = 1; i < periods.size(); i++) {
                EXPECT_EQ(periods[i], periods[i - 1] + 1) << "one reply a poll";
            }
        });
    }
}

// One period: the control frame, then a downlink frame of `primitive`.
Bytes period_with(uint8_t primitive, uint16_t appid = 0, uint32_t data = 0)
{
    Bytes out = rc_frames::fport_control(rc_frames::Channels(16, 1500));
    const Bytes poll = rc_frames::fport_downlink(primitive, appid, data);
    out.insert(out.end(), poll.begin(), poll.end());
    return out;
}

TEST(FportOneWire, NullPollsAreAnsweredTwoInThreeUntilTheFirstDataPollAndUplinkPacketsGoOn)
{
    on_board([](Rig &rig) {
        const RecordingTelemetry &telemetry = RecordingTelemetry::reset();
        Receiver fport = rc_test::fport_receiver(true);
        // Null polls, a data poll, null polls, two uplink packets, data polls.
        fport.frame = [](uint32_t n) {
            if (n == 15 || n >= 23) {
                return period_with(0x10);
            }
            if (n == 21) {
                return period_with(0x30, 0x1234, 0xCAFEBABE);
            }
            if (n == 22) {
                return period_with(0x31, 0x4321, 0x0BADF00D);
            }
            return period_with(0x00);
        };
        rig.start_for(fport, true);
        rig.play_on_uart(fport);
        rig.wait_ms(28 * PERIOD_US / 1000);
        ASSERT_EQ(rig.rc.protocol_detected(), P::FPORT);

        std::vector<uint32_t> periods;
        for (const ListeningReceiver::Reply &r : replies_when_stopped(rig)) {
            periods.push_back(period_of(rig, r));
        }
        // From the lock on, two null polls in three are answered (the count began with
        // the first poll the decoder saw), then the data poll, then no null poll; no
        // uplink packet is answered.
        ASSERT_FALSE(periods.empty());
        const uint32_t first = periods.front();
        EXPECT_LE(first, 5u);
        std::vector<uint32_t> want;
        for (uint32_t p = first; p < 15; p++) {
            if ((p - first) % 3 != 2) {
                want.push_back(p);
            }
        }
        for (uint32_t p : {15, 23, 24, 25, 26, 27}) {
            want.push_back(p);
        }
        ASSERT_GE(periods.size(), want.size());
        EXPECT_EQ(std::vector<uint32_t>(periods.begin(), periods.begin() + long(want.size())), want);
        EXPECT_EQ(telemetry.uplink_count, 2u);
        const Packet last = telemetry.last_uplink;
        EXPECT_EQ(last.frame, 0x31);
        EXPECT_EQ(last.appid, 0x4321);
        EXPECT_EQ(last.data, 0x0BADF00Du);
    });
}

// Frames from the port in memory, each after its lateness (how long ago its last byte
// arrived when the decoder reads it), read by the front end at its next pass.
void receive(Rig &rig, rc_test::FakeRcPort &port, const Bytes &bytes, uint32_t lateness_us = 0)
{
    port.receive(bytes, lateness_us);
    rig.wait_ms(3);
}

TEST(FportLatePoll, APollAnswered3msLateIsSkippedAndThePacketGoesWithTheNext)
{
    on_board([](Rig &rig) {
        rc_test::FakeRcPort port;
        rig.start();
        rig.rc.add_uart(&port);
        for (int i = 0; i < 3; i++) {
            receive(rig, port, rc_frames::fport_control(rc_frames::Channels(16, 1500)));
        }
        ASSERT_EQ(rig.rc.protocol_detected(), P::FPORT);
        queue_packets();
        receive(rig, port, rc_frames::fport_downlink(0x10), 3000);
        EXPECT_TRUE(port.writes.empty());
        receive(rig, port, rc_frames::fport_downlink(0x10), 2400);
        receive(rig, port, rc_frames::fport_downlink(0x10));
        ASSERT_EQ(port.writes.size(), 2u);
        EXPECT_TRUE(same(packet_of(rc_frames::fport_unstuff(port.writes[0])), packets()[0]))
            << "the packet of the late poll";
        EXPECT_TRUE(same(packet_of(rc_frames::fport_unstuff(port.writes[1])), packets()[1]));
        RecordingTelemetry::reset();
    });
}

// FPort2 periods: the control frame, a frame of another sensor (the flight controller
// gets its packet ready) and the poll addressed to the flight controller.
Bytes fport2_period(uint8_t channels, uint32_t n)
{
    Bytes out = rc_frames::fport2_control(rc_test::pilot_channels(), channels);
    for (const Bytes &f : {rc_frames::fport2_downlink(0x34, 0x10, 0x0400, 7),
                           rc_frames::fport2_downlink(0x1B, n % 4 == 3 ? 0x00 : 0x10)}) {
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(Fport2OneWire, ChannelsOfEightSixteenAndTwentyFourAndThePollReplies)
{
    for (uint8_t channels : {8, 16, 24}) {
        SCOPED_TRACE(int(channels));
        on_board([&](Rig &rig) {
            queue_packets();
            Receiver fport2 = rc_test::fport2_receiver(true);
            fport2.frame = [channels](uint32_t n) { return fport2_period(channels, n); };
            rig.start_for(fport2, true);
            rig.play_on_uart(fport2);
            rig.wait_for_lock(1000);
            ASSERT_EQ(rig.rc.protocol_detected(), P::FPORT2);
            EXPECT_TRUE(rig.read_input_for(100));
            const size_t reported = channels > 18 ? 18 : channels;
            EXPECT_EQ(rig.rc.num_channels(), reported);
            const size_t checked = reported > 16 ? 16 : reported;
            EXPECT_EQ(rig.channel_pulses(checked),
                      std::vector<uint16_t>(fport2.readback.begin(), fport2.readback.begin() + long(checked)));

            const std::vector<ListeningReceiver::Reply> replies = replies_when_stopped(rig);
            if (channels == 24) {
                EXPECT_TRUE(replies.empty()) << "no telemetry for 24 channels";
                return;
            }
            ASSERT_GE(replies.size(), 100000 / PERIOD_US - 1);
            size_t data_replies = 0;
            for (const ListeningReceiver::Reply &r : replies) {
                const Bytes &b = r.bytes;
                ASSERT_EQ(b.size(), 10u);
                EXPECT_LE(r.after_our_last_ns, 2500000u);
                EXPECT_EQ(b[0], 0x08);
                EXPECT_EQ(b[1], 0x1B);
                EXPECT_EQ(b[9], rc_frames::fport_checksum(b.data() + 1, 8));
                const bool null_poll = period_of(rig, r) % 4 == 3;
                if (null_poll) {
                    EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 9), Bytes(7, 0)) << "seven zeros";
                    continue;
                }
                const Packet want = data_replies < packets().size() ? packets()[data_replies] : Packet{};
                EXPECT_TRUE(same(packet_of(b), want)) << data_replies;
                data_replies++;
            }
        });
    }
}

}  // namespace
