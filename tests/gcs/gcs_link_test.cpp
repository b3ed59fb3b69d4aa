// Channels, heartbeat, status texts, malformed input and the whole-frame rule, with a
// ground station on each port.
#include <gtest/gtest.h>

#include <string>

#include "board/hal/gcs_text.h"
#include "platform/kernel/kernel.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

// Used by the tests to let a peer speak on its channel. The struct starts zeroed, so base_mode,
// custom_mode and system_status go out as 0.
mavlink_heartbeat_t gcs_heartbeat()
{
    mavlink_heartbeat_t hb{};
    hb.type = 6;  // ground station
    hb.autopilot = 8;
    hb.mavlink_version = 3;
    return hb;
}

TEST(GcsLink, HeartbeatEverySecondWithTheVehicleFields)
{
    in_board([] {
        Vehicle v;
        // The peer is built from one of the vehicle's ports, so the vehicle is declared first and
        // is destroyed after it.
        Peer gcs_peer(v.ports.port[0]);
        v.peers = {&gcs_peer};
        v.start();
        ASSERT_EQ(v.front.num_gcs(), 1);
        // Opened at 115200 to wake a radio, then at the configured rate.
        EXPECT_EQ(v.ports.port[0].begin_bauds, (std::vector<uint32_t>{115200, 115200}));
        // Run time is in milliseconds and recorded times are in microseconds. After a first send
        // at about 1 s, 6.5 s leaves room for the five heartbeats the size check needs.
        v.run(6500);

        const std::vector<uint64_t> t = gcs_peer.times(MAVLINK_MSG_ID_HEARTBEAT);
        // A failed ASSERT returns from the lambda, so t[0] and front() below are not reached with
        // an empty list.
        ASSERT_GE(t.size(), 5u);
        // The first one waits for the telemetry delay (1024 ms after boot); then the
        // slot keeps its 1000 ms grid.
        EXPECT_GE(t[0], 1024000u);
        // Starts at 2 because the delay, not the grid, sets the time of the first send, so the gap
        // between t[0] and t[1] may differ. The tolerance is 3000 us: a gap of 1002500 passes,
        // 1004000 fails.
        for (size_t i = 2; i < t.size(); i++) {
            EXPECT_NEAR(double(t[i] - t[i - 1]), 1e6, 3e3) << i;
        }
        const mavlink_heartbeat_t hb = gcs_peer.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).front();
        EXPECT_EQ(hb.type, 2);
        EXPECT_EQ(hb.autopilot, 3);
        EXPECT_EQ(hb.base_mode, 81);
        EXPECT_EQ(hb.custom_mode, 5u);
        EXPECT_EQ(hb.system_status, 3);
        EXPECT_EQ(hb.mavlink_version, 3);
        for (const mavlink_message_t &m : gcs_peer.received) {
            EXPECT_EQ(m.magic, MAVLINK_V2_STX);
            EXPECT_EQ(m.sysid, 1);
            EXPECT_EQ(m.compid, 1);
        }
        // An idle link loses nothing and every byte parses.
        EXPECT_EQ(gcs_peer.rx_status.rx_drop_count, 0u);
        EXPECT_EQ(v.front.link(0).out_of_space_count(), 0);
        EXPECT_EQ(v.ports.port[0].overflow, 0u);
    });
}

TEST(GcsLink, MavlinkOnePortAnswersInMavlinkTwoOnceSpokenTo)
{
    in_board([] {
        Vehicle v;
        // The protocols are chosen before start(). Port 0 begins with MAVLink 1 and port 1 with
        // MAVLink 2, so one run shows both the switch and a port that has nothing to switch.
        v.ports.protocol[0] = 1;
        v.ports.protocol[1] = 2;
        Peer a(v.ports.port[0]);
        Peer b(v.ports.port[1]);
        v.peers = {&a, &b};
        v.start();
        v.run(2100);
        ASSERT_GE(a.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
        EXPECT_EQ(a.received.back().magic, MAVLINK_V1_STX);

        // The trailing true makes the peer send a MAVLink 1 frame. The port hears a valid ground
        // station here, yet must stay at version 1.
        a.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat(), true);
        b.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat(), true);
        v.run(1000);
        EXPECT_EQ(a.received.back().magic, MAVLINK_V1_STX) << "a MAVLink 1 frame changes nothing";
        a.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat());
        // Cleared before the next run so that back() below can't be a MAVLink 1 frame left from
        // the earlier phase.
        a.clear();
        b.clear();
        // Slightly longer than the one-second heartbeat period, so at least one heartbeat falls
        // into the run.
        v.run(1100);
        ASSERT_GE(a.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
        EXPECT_EQ(a.received.back().magic, MAVLINK_V2_STX);
        ASSERT_GE(b.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
        EXPECT_EQ(b.received.back().magic, MAVLINK_V2_STX);
    });
}

TEST(GcsLink, StatusTextsAreCutIntoChunksWithTheirSeverity)
{
    in_board([] {
        Vehicle v;
        v.ports.protocol[1] = 2;
        Peer a(v.ports.port[0]);
        Peer b(v.ports.port[1]);
        v.peers = {&a, &b};
        v.start();
        // Before the first send pass every channel gets the texts, active or not.
        v.front.send_text(MAV_SEVERITY_CRITICAL, "%s", std::string(120, 'x').c_str());
        // 100 characters fill two chunks of 50 and leave no short chunk to mark the end, so an
        // empty third one follows. That is the entry with length 0 and sequence 2 expected below.
        v.front.send_text(MAV_SEVERITY_INFO, "%s", std::string(100, 'y').c_str());
        // Cut to 256 characters this makes five chunks of 50 and one of 6. With three chunks each
        // from the x and y texts that is 12 in all, so the last seven stay: the empty y chunk and
        // the six z chunks.
        v.front.send_text(MAV_SEVERITY_NOTICE, "%s", std::string(400, 'z').c_str());
        v.run(1100);

        for (Peer *p : {&a, &b}) {
            const auto texts = p->all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT);
            struct Expected {
                uint8_t severity;
                size_t len;
                uint8_t seq;
            };
            // The queue holds seven chunks: the 400-character text (cut to 256) pushes
            // out the oldest.
            const std::vector<Expected> expected = {
                {MAV_SEVERITY_INFO, 0, 2},    {MAV_SEVERITY_NOTICE, 50, 0}, {MAV_SEVERITY_NOTICE, 50, 1},
                {MAV_SEVERITY_NOTICE, 50, 2}, {MAV_SEVERITY_NOTICE, 50, 3}, {MAV_SEVERITY_NOTICE, 50, 4},
                {MAV_SEVERITY_NOTICE, 6, 5}};
            ASSERT_EQ(texts.size(), expected.size());
            for (size_t i = 0; i < texts.size(); i++) {
                EXPECT_EQ(texts[i].severity, expected[i].severity) << i;
                EXPECT_EQ(text_of(texts[i]).size(), expected[i].len) << i;
                EXPECT_EQ(texts[i].chunk_seq, expected[i].seq) << i;
                // The chunks of a long text share a non-zero id, and a chunk keeps it even when
                // the ones before it were pushed out. A text that fits one chunk has id 0, as
                // checked further down.
                EXPECT_NE(texts[i].id, 0) << i;
            }
            // Entry 0 ends the y text and entry 1 begins the z text, so a receiver must be able to
            // tell them apart by id.
            EXPECT_NE(texts[0].id, texts[1].id);
        }

        // Afterwards only active channels get texts: b has not spoken yet.
        a.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat());
        // The heartbeat has to be parsed before the next texts are queued, since a channel only
        // gets texts once it is active.
        v.run(100);
        a.clear();
        b.clear();
        v.front.send_text(MAV_SEVERITY_WARNING, "%s", std::string(120, 'w').c_str());
        // Three ways in are tried: the front end, the board's own text function and a single link.
        // All must arrive on a, in the order of the calls.
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "from the board %d", 7);
        v.front.link(0).send_text(MAV_SEVERITY_DEBUG, "short");
        v.run(100);
        const auto texts = a.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT);
        // The 120 characters give chunks of 50, 50 and 20, and the two short texts give one each:
        // 3 + 1 + 1 = 5.
        ASSERT_EQ(texts.size(), 5u);
        EXPECT_EQ(texts[0].id, texts[2].id);
        EXPECT_EQ(text_of(texts[2]), std::string(20, 'w'));
        EXPECT_EQ(texts[3].severity, MAV_SEVERITY_ERROR);
        EXPECT_EQ(text_of(texts[3]), "from the board 7");
        EXPECT_EQ(texts[3].id, 0);
        EXPECT_EQ(text_of(texts[4]), "short");
        EXPECT_EQ(b.count(MAVLINK_MSG_ID_STATUSTEXT), 0u);
        EXPECT_EQ(a.rx_status.rx_drop_count, 0u);
    });
}

TEST(GcsLink, TextsForABlockedChannelAreDroppedAfterFiveSeconds)
{
    in_board([] {
        Vehicle v;
        Peer a(v.ports.port[0]);
        v.start_with(a, gcs_heartbeat(), 1500);
        a.draining = false;
        // With no room in the port and a peer that has stopped draining it, no text can leave, so
        // the queue fills up.
        v.ports.port[0].tx_capacity = 0;
        // One text more than the queue's seven places, so "text 0" is pushed out and "text 1"
        // becomes the head.
        for (int i = 0; i < 8; i++) {
            v.front.send_text(MAV_SEVERITY_INFO, "text %d", i);
        }
        v.run(100);
        // A reference to the live queue, so the later check sees the state after the long run and
        // not a copy.
        StatusTextQueue &queue = v.front.statustext_queue();
        ASSERT_EQ(queue.available(), 7);
        EXPECT_STREQ(queue[0]->msg.text, "text 1");
        // Well past the five-second limit, counted from when the texts were queued.
        v.run(6500);
        EXPECT_EQ(queue.available(), 0);
        EXPECT_GT(v.front.link(0).out_of_space_count(), 0);
    });
}

TEST(GcsLink, FramesThatDoNotFitAreDroppedWholeAndCounted)
{
    in_board([] {
        Vehicle v;
        Peer a(v.ports.port[0]);
        v.start_with(a, gcs_heartbeat(), 1500);
        EXPECT_EQ(comm_get_txspace(MAVLINK_COMM_0), 4096);
        // Far above the cap, so the 8192 read back comes from the limit and not from the port.
        v.ports.port[0].tx_capacity = 20000;
        EXPECT_EQ(comm_get_txspace(MAVLINK_COMM_0), 8192) << "reported space is capped";

        // Room for a heartbeat but not for a status text: the texts wait in the queue.
        v.ports.port[0].tx_capacity = 40;
        a.clear();
        // A MAVLink 2 heartbeat takes 21 bytes, 9 of payload and 12 of framing, while a full
        // status text takes up to 66. This short text would fit into 40 bytes once trailing zeros
        // are trimmed, but it waits because room is judged by the full message length.
        v.front.send_text(MAV_SEVERITY_INFO, "waits");
        v.run(1100);
        EXPECT_GE(a.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
        EXPECT_EQ(a.count(MAVLINK_MSG_ID_STATUSTEXT), 0u);
        EXPECT_EQ(v.front.statustext_queue().available(), 1);

        // Too little for anything.
        for (size_t capacity : {size_t(20), size_t(0)}) {
            v.ports.port[0].tx_capacity = capacity;
            const uint16_t before = v.front.link(0).out_of_space_count();
            for (int i = 0; i < 3; i++) {
                v.front.send_text(MAV_SEVERITY_INFO, "does not fit %d", i);
            }
            // Asks for a heartbeat at once, because the 300 ms run is shorter than the one-second
            // period and might contain no regular one.
            v.front.send_message(MSG_HEARTBEAT);
            v.run(300);
            EXPECT_GT(v.front.link(0).out_of_space_count(), before) << capacity;
        }
        // The codec's own check drops a frame whole when the port is short of room.
        v.ports.port[0].tx_capacity = 15;
        const uint16_t before = v.front.link(0).out_of_space_count();
        // Calls the codec directly, past the link's own check for room. The codec fills in
        // mavlink_version, the last payload byte, so no trailing zeros are trimmed and the frame
        // keeps its 21 bytes. Trimmed to one payload byte it would be 13 and fit into the 15.
        mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 0, 0, 0, 0, 0);
        EXPECT_EQ(v.front.link(0).out_of_space_count(), before + 1);
        // Collects what is still in the port, so the checks below cover every byte sent.
        a.poll();
        EXPECT_EQ(v.ports.port[0].overflow, 0u);
        EXPECT_EQ(a.rx_status.rx_drop_count, 0u);
        EXPECT_EQ(a.count(MAVLINK_MSG_ID_STATUSTEXT), 0u);
    });
}

TEST(GcsLink, MalformedInputChangesNothingAndIsCounted)
{
    in_board([] {
        Vehicle v;
        Peer a(v.ports.port[0]);
        v.peers = {&a};
        v.start();
        v.run(1100);

        mavlink_param_set_t set{};
        // A value the parameter must not take: each damaged copy of this frame would set GAIN to 9
        // if it were accepted, and the end of the test expects 0.5.
        set.param_value = 9.0f;
        set.target_system = 1;
        set.target_component = 1;
        strncpy(set.param_id, "GAIN", sizeof(set.param_id));
        // Only a template for the damaged copies; the intact frame is not sent.
        const std::vector<uint8_t> good = a.frame(MAVLINK_MSG_ID_PARAM_SET, &set);

        std::vector<uint8_t> bad_crc = good;
        // The XOR mask is not zero, so the byte is sure to change whatever the checksum was.
        bad_crc[bad_crc.size() - 1] ^= 0x5A;
        // A MAVLink 2 header has ten bytes, so the frame breaks off inside it, before the message
        // id is complete.
        std::vector<uint8_t> truncated(good.begin(), good.begin() + 9);
        std::vector<uint8_t> unknown_id = good;
        unknown_id[7] = 0x34;  // message id 0x000134 (308) is not defined
        std::vector<uint8_t> oversize = good;
        oversize[1] = 255;  // claims a 255-byte payload
        std::vector<uint8_t> garbage;
        for (int i = 0; i < 700; i++) {
            // 37 is odd, so the low byte runs through all 256 values before it repeats. In 700
            // bytes each value comes at least twice, both MAVLink start bytes included, and the
            // sequence is the same on every run.
            garbage.push_back(uint8_t(i * 37 + 11));
        }
        garbage.push_back(MAVLINK_V2_STX);  // a start byte left dangling
        // Sent back to back on purpose: what one input leaves in the parser runs into the next, as
        // when the dangling start byte is followed by the start of bad_crc.
        for (const auto *bytes : {&garbage, &bad_crc, &truncated, &unknown_id, &oversize}) {
            a.send_bytes(*bytes);
        }
        // Frames after all of it still get through: a length the parser cannot refuse
        // yet (a newer message may be longer) holds it only until that many bytes came.
        for (int i = 0; i < 20; i++) {
            // Twenty heartbeats of 21 bytes make 420 bytes, more than the 267 that a frame with a
            // 255-byte payload spans, so such a wait ends within the loop.
            a.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat());
            v.run(100);
        }

        const TestLink &link = v.front.link(0);
        ASSERT_GE(link.handled.size(), 10u);
        // No damaged parameter frame may reach the handler under any id, so only the heartbeats
        // may be on record.
        for (uint32_t id : link.handled) {
            EXPECT_EQ(id, MAVLINK_MSG_ID_HEARTBEAT);
        }
        EXPECT_FLOAT_EQ(params().gain.get(), 0.5f);
        EXPECT_GE(v.front.link(0).get_status().rx_drop_count, 4u);
        EXPECT_GE(v.front.link(0).get_status().rx_crc_error_count, 1u);
        // Each frame that parsed was handled exactly once.
        EXPECT_EQ(v.front.link(0).get_status().rx_success_count, link.handled.size());
        EXPECT_TRUE(v.front.link(0).is_active());
    });
}

TEST(GcsLink, AlternativeProtocolTakesThePortWhileMavlinkIsSilent)
{
    in_board([] {
        Vehicle v;
        Peer a(v.ports.port[0]);
        v.peers = {&a};
        v.start();
        // Static because the member functions of a local struct can't use the automatic variables
        // of the function around it.
        static std::string other;
        struct Other {
            bool take(uint8_t b, NV_HAL::UARTDriver *)
            {
                // Returning true claims the byte for this protocol; false says it isn't one of its
                // own.
                if (b != 'R') {
                    return false;
                }
                other.push_back(char(b));
                return true;
            }
        } handler;
        using Fn = GCS_MAVLINK::protocol_handler_fn_t;
        EXPECT_TRUE(v.front.install_alternative_protocol(MAVLINK_COMM_0, Fn::bind<Other, &Other::take>(&handler)));
        // Refused because the channel already has a handler. Channel 1 is refused next because
        // only one link was started.
        EXPECT_FALSE(v.front.install_alternative_protocol(MAVLINK_COMM_0, Fn::bind<Other, &Other::take>(&handler)));
        EXPECT_FALSE(v.front.install_alternative_protocol(MAVLINK_COMM_1, Fn()));
        v.run(4200);
        // The 'x' is turned down by take(), so it must not show up in the collected text.
        a.send_bytes({'R', 'R', 'x'});
        // Drops the heartbeats sent during the first 4.2 s, which would spoil the zero count
        // below.
        a.clear();
        // Longer than a heartbeat period, so a heartbeat that wasn't held back would be seen, but
        // shorter than the four seconds the other protocol keeps the port.
        v.run(1500);
        EXPECT_EQ(other, "RR");
        EXPECT_EQ(a.count(MAVLINK_MSG_ID_HEARTBEAT), 0u) << "no MAVLink output while the other protocol talks";
        // Four seconds after the other protocol's last byte, MAVLink is parsed again.
        v.run(3000);
        // 1500 + 3000 = 4500 ms have passed since the last 'R', so this frame falls after the
        // four-second hold.
        a.send(MAVLINK_MSG_ID_HEARTBEAT, gcs_heartbeat());
        v.run(1100);
        EXPECT_GE(a.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
        // An empty function is accepted even though a handler is installed, where a second real
        // handler was refused.
        EXPECT_TRUE(v.front.install_alternative_protocol(MAVLINK_COMM_0, Fn()));
    });
}

}  // namespace
