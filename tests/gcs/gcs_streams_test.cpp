// Streams and message intervals: the SRn_ rates, REQUEST_DATA_STREAM, the interval
// commands, the buckets, the radio's slow-down and the link's space.
#include <gtest/gtest.h>
#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

struct StreamLink {
    // configure runs once v exists and before the vehicle starts, so that the start finds the SR0_
    // rates it stores; the port options follow the same rule. The link stays silent for its first
    // second, so 1100 ms pass and whatever arrived is cleared before a test counts.
    explicit StreamLink(const std::function<void()> &configure = nullptr, uint16_t port_options = 0) :
        peer(v.ports.port[0])
    {
        v.ports.options[0] = port_options;
        if (configure) {
            configure();
        }
        v.start_with(peer, mavlink_heartbeat_t{}, 1100);
        peer.clear();
    }
    // Sends the command, lets 10 ms pass and takes the newest acknowledgement. Parameters travel
    // as floats in COMMAND_LONG, message ids too, which is why the tests can pass ids that are no
    // integers.
    MAV_RESULT command(uint16_t cmd, float p1, float p2 = 0, float p5 = 0)
    {
        mavlink_command_long_t c{};
        c.command = cmd;
        c.param1 = p1;
        c.param2 = p2;
        c.param5 = p5;
        c.target_system = 1;
        c.target_component = 1;
        peer.send(MAVLINK_MSG_ID_COMMAND_LONG, c);
        v.run(10);
        const auto acks = peer.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        EXPECT_FALSE(acks.empty());
        return acks.empty() ? MAV_RESULT_FAILED : MAV_RESULT(acks.back().result);
    }
    // Only puts the request in the port: it takes effect in the caller's next run(), and there is
    // no acknowledgement to wait for.
    void request_stream(uint8_t stream, uint16_t rate, uint8_t start_stop)
    {
        mavlink_request_data_stream_t r{};
        r.req_message_rate = rate;
        r.target_system = 1;
        r.target_component = 1;
        r.req_stream_id = stream;
        r.start_stop = start_stop;
        peer.send(MAVLINK_MSG_ID_REQUEST_DATA_STREAM, r);
    }
    // For messages that are sent at some interval. One without an interval fails the test; tests
    // for a stopped message call get_nv_message_interval() directly.
    uint16_t interval(nv_message id)
    {
        uint16_t ms = 0;
        EXPECT_TRUE(link().get_nv_message_interval(id, ms)) << int(id);
        return ms;
    }
    TestLink &link() { return v.front.link(0); }

    Vehicle v;
    Peer peer;
};

TEST(GcsStreams, StreamRatesFromTheSrParameters)
{
    in_board([] {
        StreamLink l([] {
            ASSERT_TRUE(NV_Param::set_and_save_by_name("SR0_EXTRA3", 2));
            ASSERT_TRUE(NV_Param::set_and_save_by_name("SR0_POSITION", 10));
        });
        l.v.run(5000);
        // 2 Hz and 10 Hz for 5 s.
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_SYSTEM_TIME)), 10, 1);
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_VIBRATION)), 10, 1);
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_GLOBAL_POSITION_INT)), 50, 1);
        EXPECT_EQ(l.peer.count(MAVLINK_MSG_ID_ATTITUDE), 0u);
        const std::vector<uint64_t> t = l.peer.times(MAVLINK_MSG_ID_GLOBAL_POSITION_INT);
        for (size_t i = 1; i < t.size(); i++) {
            // Times are in microseconds: 10 Hz means 100000 apart, and 3000 leaves room for one
            // 400 Hz pass of 2500.
            EXPECT_NEAR(double(t[i] - t[i - 1]), 100000, 3000);
        }
        // All fourteen EXTRA3 messages share one bucket of 500 ms.
        EXPECT_EQ(l.interval(MSG_SYSTEM_TIME), 500);
        EXPECT_EQ(l.interval(MSG_ESC_TELEMETRY), 500);
        EXPECT_EQ(l.peer.rx_status.rx_drop_count, 0u);
        EXPECT_EQ(l.link().out_of_space_count(), 0);
    });
}

TEST(GcsStreams, RequestDataStreamSetsTheRatesInMemory)
{
    in_board([] {
        StreamLink l;
        // The order matters, as the last valid request for a stream wins: EXTRA1 goes from 4 to 1
        // with the others and then to 5. EXTRA3 keeps 1 because the request with start_stop 2 is
        // ignored.
        l.request_stream(10, 4, 1);  // EXTRA1
        l.request_stream(0, 1, 1);   // all but PARAMS
        l.request_stream(10, 5, 1);
        l.request_stream(11, 5, 0);  // EXTRA2 stopped
        l.request_stream(12, 5, 2);  // not 0 or 1: ignored
        l.request_stream(5, 5, 1);   // no such stream
        // A new bucket starts once the bucket being sent has had its turn.
        l.v.run(1000);
        l.peer.clear();
        l.v.run(2000);
        const GCS_MAVLINK_Parameters &sr = l.v.front.chan_parameters[0];
        EXPECT_EQ(sr.streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA1].get(), 5);
        EXPECT_EQ(sr.streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA2].get(), 0);
        EXPECT_EQ(sr.streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA3].get(), 1);
        EXPECT_EQ(sr.streamRates[GCS_MAVLINK_Parameters::STREAM_PARAMS].get(), 0);
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 200);
        EXPECT_EQ(l.interval(MSG_RAW_IMU), 1000);
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_ATTITUDE)), 10, 1);
        EXPECT_EQ(l.peer.count(MAVLINK_MSG_ID_VFR_HUD), 0u);
        // Not saved: the stored value is still the default.
        reset_param_values();
        // load_all() lays the stored values over the defaults just restored, and sr refers to the
        // live parameters. Had the request been saved, 5 would come back instead of 0.
        NV_Param::load_all();
        EXPECT_EQ(sr.streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA1].get(), 0);
    });
}

TEST(GcsStreams, PortsThatRefuseStreamOverridesIgnoreTheRequest)
{
    in_board([] {
        StreamLink m(nullptr, GCS_MAVLINK::OPTION_NOSTREAMOVERRIDE);
        m.request_stream(10, 4, 1);
        m.v.run(100);
        EXPECT_EQ(m.v.front.chan_parameters[0].streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA1].get(), 0);
    });
}

TEST(GcsStreams, MessageIntervalCommands)
{
    in_board([] {
        StreamLink l;
        // Interval in microseconds, -1 stops, 0 restores the default.
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, 250000), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 250);
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_HEARTBEAT, 500000), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.interval(MSG_HEARTBEAT), 500);
        l.peer.clear();
        l.v.run(2000);
        // Over 2 s, 250 ms gives 8 messages and 500 ms gives 4.
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_ATTITUDE)), 8, 1);
        EXPECT_NEAR(double(l.peer.count(MAVLINK_MSG_ID_HEARTBEAT)), 4, 1);
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_HEARTBEAT, 0), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.interval(MSG_HEARTBEAT), 1000);
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, -1), MAV_RESULT_ACCEPTED);
        uint16_t ms;
        EXPECT_FALSE(l.link().get_nv_message_interval(MSG_ATTITUDE, ms));
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, 10), MAV_RESULT_ACCEPTED);
        // 10 us is less than a millisecond, while a pass at 400 Hz takes 2.5 ms; rounded up to
        // whole milliseconds, that is 3.
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 3) << "at most once per 400 Hz pass";
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, 9e7f), MAV_RESULT_ACCEPTED);
        // 9e7 us would be 90000 ms; the interval is held at 60000.
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 60000);
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_STATUSTEXT, 1e6f), MAV_RESULT_DENIED);

        // GET_MESSAGE_INTERVAL answers with MESSAGE_INTERVAL.
        l.peer.clear();
        EXPECT_EQ(l.command(510, MAVLINK_MSG_ID_ATTITUDE), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.command(510, MAVLINK_MSG_ID_VFR_HUD), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.command(510, MAVLINK_MSG_ID_STATUSTEXT), MAV_RESULT_FAILED);
        const auto answers = l.peer.all<mavlink_message_interval_t>(MAVLINK_MSG_ID_MESSAGE_INTERVAL);
        // The failed request is answered as well. In order: 60000 ms as 60000000 us, -1 for a
        // message that is known but not sent, and 0 for one that has no nv_message.
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0].interval_us, 60000000);
        EXPECT_EQ(answers[1].interval_us, -1);
        EXPECT_EQ(answers[2].interval_us, 0);

        // REQUEST_MESSAGE sends one at once.
        l.peer.clear();
        EXPECT_EQ(l.command(512, MAVLINK_MSG_ID_VFR_HUD), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.peer.count(MAVLINK_MSG_ID_VFR_HUD), 1u);
        EXPECT_EQ(l.command(512, 9999), MAV_RESULT_FAILED);
        EXPECT_EQ(l.command(9999, 0), MAV_RESULT_UNSUPPORTED);
    });
}

// Float fields that hold no integer of their kind: a ground station's NaN, infinities,
// fractions and values beyond the range.
TEST(GcsStreams, MessageIdsThatAreNoIdsAreDeniedAndChangeNothing)
{
    in_board([] {
        StreamLink l;
        // 16777216 is 2^24, one past the largest MAVLink 2 message id, and 4294967296 is 2^32. 0.5
        // would become 0, the id of HEARTBEAT, if it were simply cut.
        const float not_ids[] = {NAN, INFINITY, -INFINITY, 1e30f, 4294967296.0f, 16777216.0f, 0.5f, -1.0f};
        for (float id : not_ids) {
            SCOPED_TRACE(id);
            EXPECT_EQ(l.command(511, id, -1), MAV_RESULT_DENIED);   // would stop HEARTBEAT (id 0)
            EXPECT_EQ(l.command(510, id), MAV_RESULT_DENIED);
            EXPECT_EQ(l.command(512, id), MAV_RESULT_DENIED);
        }
        // An interval beyond 32 bits, and a COMMAND_LONG whose x cannot be an integer.
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_HEARTBEAT, 1e12f), MAV_RESULT_DENIED);
        // The last argument lands in param5, the x of a position, which COMMAND_INT carries as a
        // signed 32-bit integer: neither infinity nor 3e9, above 2147483647, fits.
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_HEARTBEAT, -1, INFINITY), MAV_RESULT_DENIED);
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_HEARTBEAT, -1, 3e9f), MAV_RESULT_DENIED);
        EXPECT_EQ(l.interval(MSG_HEARTBEAT), 1000);
        EXPECT_TRUE(l.peer.all<mavlink_message_interval_t>(MAVLINK_MSG_ID_MESSAGE_INTERVAL).empty());
        EXPECT_TRUE(l.peer.texts().empty());
        l.peer.clear();
        l.v.run(2100);
        EXPECT_GE(l.peer.count(MAVLINK_MSG_ID_HEARTBEAT), 2u);

        // An id above 16 bits is named whole, not as the id its low bits make.
        l.peer.clear();
        EXPECT_EQ(l.command(510, 65536.0f), MAV_RESULT_FAILED);
        EXPECT_EQ(l.command(511, 70000.0f, -1), MAV_RESULT_DENIED);
        // Cut to 16 bits, 65536 would be 0, HEARTBEAT, and 70000 would be 4464. MESSAGE_INTERVAL
        // has just 16 bits for the id, so no answer could name them.
        EXPECT_TRUE(l.peer.all<mavlink_message_interval_t>(MAVLINK_MSG_ID_MESSAGE_INTERVAL).empty());
        EXPECT_EQ(l.peer.texts(), (std::vector<std::string>{"No nv_message for mavlink id (65536)",
                                                            "No nv_message for mavlink id (70000)"}));
        // A fraction of a microsecond is cut, as the interval's unit allows.
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, 250000.5f), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 250);
    });
}

TEST(GcsStreams, TheCommandNumberIsKeptOnlyWhileTheCommandIsHandled)
{
    in_board([] {
        StreamLink l;
        EXPECT_EQ(l.command(511, MAVLINK_MSG_ID_ATTITUDE, 250000), MAV_RESULT_ACCEPTED);
        mavlink_command_int_t c{};
        c.command = 510;
        c.param1 = MAVLINK_MSG_ID_ATTITUDE;
        c.target_system = 1;
        c.target_component = 1;
        // Goes round StreamLink::command(), which sends COMMAND_LONG, so that both forms leave an
        // entry in the recorded list.
        l.peer.send(MAVLINK_MSG_ID_COMMAND_INT, c);
        l.v.run(10);
        EXPECT_EQ(l.link().persistent_cmd_ids, (std::vector<uint16_t>{511, 510}));
        EXPECT_EQ(hal.util->persistent_data.last_cmd_id, 0);
    });
}

TEST(GcsStreams, TenBucketsShareTheNearestInterval)
{
    in_board([] {
        StreamLink l;
        const nv_message ids[] = {MSG_ATTITUDE,   MSG_VFR_HUD,  MSG_RAW_IMU,  MSG_SYS_STATUS, MSG_MEMINFO, MSG_AHRS,
                                  MSG_RC_CHANNELS, MSG_VIBRATION, MSG_RPM,     MSG_WIND,       MSG_AHRS2};
        // Intervals run from 100 to 1100 ms in steps of 100. Ten different ones fill the ten
        // buckets, so the eleventh must share.
        for (uint8_t i = 0; i < 11; i++) {
            ASSERT_TRUE(l.link().set_nv_message_interval(ids[i], uint16_t(100 * (i + 1))));
        }
        // The eleventh interval (1100 ms) joins the bucket of 1000 ms.
        EXPECT_EQ(l.interval(MSG_AHRS2), 1000);
        // Moving the message out frees its bucket for a new interval.
        ASSERT_TRUE(l.link().set_nv_message_interval(MSG_ATTITUDE, 0));
        // ATTITUDE was alone in the 100 ms bucket, so setting 0 emptied it. With all ten still
        // taken, 50 would have joined the nearest one instead.
        ASSERT_TRUE(l.link().set_nv_message_interval(MSG_ATTITUDE, 50));
        EXPECT_EQ(l.interval(MSG_ATTITUDE), 50);
        // A stream rate above 1000 Hz removes its messages; a negative one gives 60 s.
        l.link().set_stream_rate(GCS_MAVLINK_Parameters::STREAM_EXTRA2, 2000);
        uint16_t ms;
        // VFR_HUD is in EXTRA2. In whole milliseconds 1000 / 2000 is 0, and an interval of 0 takes
        // a message out of its bucket.
        EXPECT_FALSE(l.link().get_nv_message_interval(MSG_VFR_HUD, ms));
        l.link().set_stream_rate(GCS_MAVLINK_Parameters::STREAM_EXTRA2, -3);
        EXPECT_EQ(l.interval(MSG_VFR_HUD), 60000);
    });
}

TEST(GcsStreams, RadioStatusSlowsTheStreamsDown)
{
    in_board([] {
        StreamLink l;
        mavlink_radio_status_t radio{};
        radio.rssi = 127;
        radio.txbuf = 10;
        // Each status adds 60 while the slow-down is under 2000: after 33 it is 1980, the 34th
        // makes it 2040 and the other six change nothing.
        for (int i = 0; i < 40; i++) {
            l.peer.send(MAVLINK_MSG_ID_RADIO_STATUS, radio);
        }
        l.v.run(10);
        EXPECT_EQ(l.link().get_stream_slowdown_ms(), 2040) << "by 60 up to the first value of 2000 or more";
        // 127 of 254, the highest valid rssi.
        EXPECT_NEAR(l.link().telemetry_radio_rssi(), 0.5f, 0.001f);
        radio.txbuf = 100;
        // 46 steps of 40 take off 1840, and 2040 - 1840 is 200.
        for (int i = 0; i < 46; i++) {
            l.peer.send(MAVLINK_MSG_ID_RADIO_STATUS, radio);
        }
        l.v.run(10);
        EXPECT_EQ(l.link().get_stream_slowdown_ms(), 200) << "by 40 down to 200";
        // Ten steps of 20 reach 0; the two further ones check that it does not go below.
        for (int i = 0; i < 12; i++) {
            l.peer.send(MAVLINK_MSG_ID_RADIO_STATUS, radio);
        }
        l.v.run(10);
        EXPECT_EQ(l.link().get_stream_slowdown_ms(), 0) << "then by 20 to 0";
    });
}

TEST(GcsStreams, AFullPortDelaysMessagesWithoutCuttingFrames)
{
    in_board([] {
        StreamLink l([] { ASSERT_TRUE(NV_Param::set_and_save_by_name("SR0_EXTRA3", 10)); });
        // Lowered only after the start, so that the fourteen EXTRA3 messages at 10 Hz then compete
        // for 100 bytes of room.
        l.v.ports.port[0].tx_capacity = 100;
        const uint16_t before = l.link().out_of_space_count();
        l.v.run(3000);
        EXPECT_GT(l.link().out_of_space_count(), before);
        // No overflow means that the link checks for room before it writes a frame: a message that
        // does not fit waits, and is not cut.
        EXPECT_EQ(l.v.ports.port[0].overflow, 0u);
        EXPECT_EQ(l.peer.rx_status.rx_drop_count, 0u);
        EXPECT_GT(l.peer.count(MAVLINK_MSG_ID_HEARTBEAT), 0u);
        EXPECT_GT(l.peer.count(MAVLINK_MSG_ID_SYSTEM_TIME), 0u);
    });
}

TEST(GcsStreams, TelemetryDelayKeepsThePortsSilent)
{
    in_board([] {
        // StreamLink is not used here: it runs for 1100 ms and clears the peer, while this test
        // needs the delay set before the start and the time of the very first heartbeat.
        params().telem_delay.set(3);
        Vehicle v;
        Peer p(v.ports.port[0]);
        v.peers = {&p};
        v.start();
        v.run(4500);
        const std::vector<uint64_t> t = p.times(MAVLINK_MSG_ID_HEARTBEAT);
        ASSERT_FALSE(t.empty());
        // 4096 ms is 4 * 1024: counted in whole units of 1024 ms, the time since the start first
        // exceeds the delay of 3 there, later than 3000 ms.
        EXPECT_GE(t.front(), 4096000u);
    });
}

}  // namespace
