// The stand-in vehicle on the host board: its ground-station link on the board's real
// serial ports, with a ground station on serial 0 (USB) and a companion computer on
// serial 1, each speaking the project's codec over a scripted endpoint.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/board/host_board.h"
#include "sim/endpoints/scripted_stream.h"
#include "sim/raviri_sim/standin_vehicle.h"
#include "tests/gcs/mavlink_peer.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
// Serial 1 is USART6.
constexpr uint8_t SERIAL1_USART = 6;
constexpr uint8_t VEHICLE_SYSID = 1;
constexpr uint8_t COMPANION_SYSID = 2;

std::string param_name(const char (&id)[16])
{
    return std::string(id, strnlen(id, sizeof(id)));
}

// A parameter name in a 16-character field, NUL-padded (not terminated at 16).
void set_param_name(char (&id)[16], const char *name)
{
    memcpy(id, name, strnlen(name, sizeof(id)));
}

// A MAVLink peer on one port: parses everything the board sent and sends frames.
class Peer : public gcs_test::MavlinkPeer {
public:
    Peer(sim::ScriptedStream &stream, uint8_t sysid, uint8_t compid) : MavlinkPeer(sysid, compid), stream(stream) {}

    void poll(uint64_t now_us)
    {
        const std::vector<uint8_t> &sent = stream.sent();
        if (parsed < sent.size()) {
            parse(sent.data() + parsed, sent.size() - parsed, now_us);
            parsed = sent.size();
        }
    }

    template <typename T>
    std::vector<uint8_t> frame_of(uint32_t msgid, const T &fields)
    {
        return frame(msgid, &fields);
    }
    template <typename T>
    void send(uint64_t now_us, uint32_t msgid, const T &fields)
    {
        send_bytes(now_us, frame(msgid, &fields));
    }
    void send_bytes(uint64_t now_us, const std::vector<uint8_t> &bytes)
    {
        stream.feed_at(now_us, bytes.data(), bytes.size());
    }

    // Frames of one id from one system (the vehicle unless told), decoded.
    template <typename T>
    std::vector<T> all(uint32_t msgid, uint8_t from = VEHICLE_SYSID) const
    {
        return MavlinkPeer::all<T>(msgid, from);
    }
    std::vector<uint64_t> times(uint32_t msgid) const { return MavlinkPeer::times(msgid, VEHICLE_SYSID); }

    sim::ScriptedStream &stream;
    size_t parsed = 0;
};

mavlink_heartbeat_t heartbeat(uint8_t type)
{
    mavlink_heartbeat_t hb{};
    hb.type = type;
    hb.mavlink_version = 3;
    return hb;
}

mavlink_param_set_t param_set(const char *name, float value)
{
    mavlink_param_set_t set{};
    set.target_system = VEHICLE_SYSID;
    set.target_component = 1;
    set_param_name(set.param_id, name);
    set.param_value = value;
    return set;
}

mavlink_param_request_read_t param_read(const char *name, int16_t index = -1)
{
    mavlink_param_request_read_t read{};
    read.target_system = VEHICLE_SYSID;
    read.target_component = 1;
    read.param_index = index;
    if (name != nullptr) {
        set_param_name(read.param_id, name);
    }
    return read;
}

// The board with the stand-in vehicle, booted on the state file in `folder`, a ground
// station on serial 0 and a companion computer on serial 1.
struct StandinBoard {
    explicit StandinBoard(const std::string &folder)
    {
        std::string error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::usb_attach(&serial0);
        mcu::host::uart_attach(SERIAL1_USART, &serial1);
        sim::board::BootConfig config;
        config.console = nullptr;
        boot = std::make_unique<sim::board::Boot>(state, standin::firmware_main, config);
    }

    uint64_t now() { return boot->simulation().now(); }

    // Runs in steps of 10 ms, the peers taking what arrived after each.
    void run(uint64_t us)
    {
        const uint64_t end = now() + us;
        while (now() < end) {
            ASSERT_TRUE(boot->run_for(10 * MS));
            gcs.poll(now());
            companion.poll(now());
        }
    }
    bool run_until(const std::function<bool()> &done, uint64_t max_us)
    {
        const uint64_t end = now() + max_us;
        while (!done() && now() < end) {
            run(10 * MS);
        }
        return done();
    }

    // Until the vehicle has started and both ports have sent their first heartbeat.
    void start()
    {
        ASSERT_TRUE(run_until(
            [&] {
                return !gcs.times(MAVLINK_MSG_ID_HEARTBEAT).empty() && !companion.times(MAVLINK_MSG_ID_HEARTBEAT).empty();
            },
            5 * SECOND));
    }

    // The PARAM_VALUE answering a read of `name`.
    bool read_param(const char *name, mavlink_param_value_t &out)
    {
        gcs.clear();
        gcs.send(now(), MAVLINK_MSG_ID_PARAM_REQUEST_READ, param_read(name));
        auto answered = [&] {
            for (const mavlink_param_value_t &v : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
                if (param_name(v.param_id) == name) {
                    out = v;
                    return true;
                }
            }
            return false;
        };
        return run_until(answered, 2 * SECOND);
    }

    sim::board::BoardStateFile state;
    sim::ScriptedStream serial0;
    sim::ScriptedStream serial1;
    Peer gcs{serial0, 255, 190};
    Peer companion{serial1, COMPANION_SYSID, 191};
    std::unique_ptr<sim::board::Boot> boot;
};

TEST(StandinVehicleLink, HeartbeatsAtOneHertzAndTheStatusTextOnEveryPort)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        board.run(5 * SECOND);
        for (Peer *peer : {&board.gcs, &board.companion}) {
            const std::vector<mavlink_heartbeat_t> beats = peer->all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
            ASSERT_GE(beats.size(), 5u);
            EXPECT_LE(beats.size(), 6u);  // the first one and five more
            EXPECT_EQ(beats.back().type, 2);  // quadrotor
            EXPECT_EQ(beats.back().base_mode, 1);
            EXPECT_EQ(beats.back().custom_mode, 0u);
            EXPECT_EQ(beats.back().system_status, 3);  // standby
            EXPECT_EQ(beats.back().mavlink_version, 3);
            const std::vector<uint64_t> at = peer->times(MAVLINK_MSG_ID_HEARTBEAT);
            for (size_t i = 1; i < at.size(); i++) {
                EXPECT_NEAR(double(at[i] - at[i - 1]), 1e6, 30e3) << "beat " << i;
            }
            const std::vector<mavlink_statustext_t> texts = peer->all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].severity, 6);  // info
            EXPECT_STREQ(std::string(texts[0].text, strnlen(texts[0].text, 50)).c_str(),
                         "Stand-in vehicle: the vehicle is not built yet");
            // Every byte the board sent parsed into frames.
            EXPECT_EQ(peer->rx_status.rx_drop_count, 0u);
        }
    }));
}

TEST(StandinVehicleLink, TheParameterListHasEveryParameterOnceWithIndexAndCount)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        board.gcs.clear();
        mavlink_param_request_list_t list{};
        list.target_system = VEHICLE_SYSID;
        list.target_component = 1;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_REQUEST_LIST, list);
        auto values = [&] { return board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE); };
        ASSERT_TRUE(board.run_until([&] { return !values().empty() && values().size() >= values()[0].param_count; },
                                    30 * SECOND));
        board.run(500 * MS);  // nothing more follows
        const std::vector<mavlink_param_value_t> all = values();
        const uint16_t count = all[0].param_count;
        ASSERT_EQ(all.size(), count);
        std::set<uint16_t> indices;
        std::map<std::string, float> by_name;
        for (const mavlink_param_value_t &v : all) {
            EXPECT_EQ(v.param_count, count);
            indices.insert(v.param_index);
            by_name[param_name(v.param_id)] = v.param_value;
        }
        EXPECT_EQ(indices.size(), count);
        EXPECT_EQ(*indices.rbegin(), count - 1);
        EXPECT_EQ(by_name.size(), count);
        // A parameter of each library's table, at its default.
        const std::map<std::string, float> expected = {
            {"FORMAT_VERSION", 0.0f}, {"SYSID_THISMAV", 1.0f}, {"SERIAL0_PROTOCOL", 2.0f}, {"SERIAL1_BAUD", 57.0f},
            {"SR0_EXTRA1", 0.0f},     {"SCHED_LOOP_RATE", 400.0f}, {"BRD_RTC_TYPES", 1.0f}, {"CUST_ROT_ENABLE", 0.0f},
            {"STAT_BOOTCNT", 1.0f},   {"NTF_LED_TYPES", 122887.0f},
        };
        for (const auto &[name, value] : expected) {
            ASSERT_EQ(by_name.count(name), 1u) << name;
            EXPECT_EQ(by_name[name], value) << name;
        }
    }));
}

TEST(StandinVehicleLink, ASetParameterIsSavedAnsweredAndKeptAcrossAReset)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set("SR1_EXTRA3", 7.0f));
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set("SYSID_MYGCS", 254.4f));
        board.run(3 * SECOND);  // the save reaches the flash
        std::map<std::string, float> answers;
        for (const mavlink_param_value_t &v : board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
            answers[param_name(v.param_id)] = v.param_value;
        }
        EXPECT_EQ(answers["SR1_EXTRA3"], 7.0f);
        EXPECT_EQ(answers["SYSID_MYGCS"], 254.0f);
    }));
    // A reset: the next boot runs a fresh program on the same board state file.
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("SR1_EXTRA3", value));
        EXPECT_EQ(value.param_value, 7.0f);
        ASSERT_TRUE(board.read_param("SYSID_MYGCS", value));
        EXPECT_EQ(value.param_value, 254.0f);
        ASSERT_TRUE(board.read_param("STAT_BOOTCNT", value));
        EXPECT_EQ(value.param_value, 2.0f);
        // By index: the first row of the table.
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_REQUEST_READ, param_read(nullptr, 0));
        ASSERT_TRUE(board.run_until(
            [&] { return !board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE).empty(); }, SECOND));
        const mavlink_param_value_t first = board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)[0];
        EXPECT_EQ(param_name(first.param_id), "FORMAT_VERSION");
        EXPECT_EQ(first.param_index, 0);
    }));
}

TEST(StandinVehicleLink, TwoMavlinkPortsWorkTogetherAndRouteBetweenThem)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        // The first heartbeats teach the board the routes; the next are forwarded.
        for (int i = 0; i < 2; i++) {
            board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
            board.companion.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(18));
            board.run(100 * MS);
        }
        // Heartbeats cross the board to ports behind which a system is known: the
        // ground station's first one came before the companion was heard.
        EXPECT_EQ(board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, COMPANION_SYSID).size(), 2u);
        EXPECT_EQ(board.companion.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, 255).size(), 1u);

        // A command for the companion goes to serial 1 only, unchanged, and the board
        // does not answer it itself.
        board.gcs.clear();
        board.companion.clear();
        mavlink_command_long_t command{};
        command.command = 511;
        command.param1 = 33;
        command.target_system = COMPANION_SYSID;
        command.target_component = 191;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command);
        board.run(200 * MS);
        const std::vector<mavlink_command_long_t> forwarded =
            board.companion.all<mavlink_command_long_t>(MAVLINK_MSG_ID_COMMAND_LONG, 255);
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(forwarded[0].param1, 33.0f);
        EXPECT_TRUE(board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK).empty());

        // Both ports are served by the vehicle at once.
        mavlink_param_value_t value{};
        EXPECT_TRUE(board.read_param("SERIAL1_PROTOCOL", value));
        board.companion.clear();
        board.companion.send(board.now(), MAVLINK_MSG_ID_PARAM_REQUEST_READ, param_read("SERIAL0_BAUD"));
        board.run(300 * MS);
        const auto answers = board.companion.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].param_value, 115.0f);
        EXPECT_EQ(board.gcs.rx_status.rx_drop_count + board.companion.rx_status.rx_drop_count, 0u);
    }));
}

TEST(StandinVehicleLink, TheLogListComesFromTheLogger)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        mavlink_log_request_list_t request{};
        request.target_system = VEHICLE_SYSID;
        request.target_component = 1;
        request.start = 0;
        request.end = 0xFFFF;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_LOG_REQUEST_LIST, request);
        board.run(500 * MS);
        // No card in this board: one entry telling that there are no logs.
        const std::vector<mavlink_log_entry_t> entries = board.gcs.all<mavlink_log_entry_t>(MAVLINK_MSG_ID_LOG_ENTRY);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].num_logs, 0);
    }));
}

TEST(StandinVehicleLink, GarbageOnAPortChangesNothingAndIsCounted)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        std::vector<uint8_t> garbage;
        uint32_t seed = 12345;
        for (int i = 0; i < 600; i++) {
            seed = seed * 1103515245u + 12345u;
            garbage.push_back(uint8_t(seed >> 16));
        }
        std::vector<uint8_t> bad_crc = board.gcs.frame_of(MAVLINK_MSG_ID_PARAM_SET, param_set("SR0_EXTRA1", 9.0f));
        bad_crc.back() ^= 0x5A;
        std::vector<uint8_t> truncated = board.gcs.frame_of(MAVLINK_MSG_ID_PARAM_SET, param_set("SR0_EXTRA2", 9.0f));
        truncated.resize(truncated.size() / 2);
        std::vector<uint8_t> unknown_id = board.gcs.frame_of(MAVLINK_MSG_ID_PARAM_SET, param_set("SR0_EXTRA3", 9.0f));
        unknown_id[7] = 0xEE;  // message id 0xEE.. that no table holds
        std::vector<uint8_t> oversize = bad_crc;
        oversize[1] = 0xFF;  // a length beyond the message's
        for (Peer *peer : {&board.gcs, &board.companion}) {
            for (const std::vector<uint8_t> &bytes : {garbage, bad_crc, truncated, unknown_id, oversize, garbage}) {
                peer->send_bytes(board.now(), bytes);
            }
        }
        board.gcs.clear();
        board.run(2 * SECOND);
        EXPECT_GE(board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).size(), 2u);
        for (uint8_t c = 0; c < 2; c++) {
            EXPECT_GE(standin::vehicle().front.chan(c)->get_status().rx_drop_count, 2u) << "channel " << int(c);
        }
        // The link goes on and no value changed.
        mavlink_param_value_t value{};
        for (const char *name : {"SR0_EXTRA1", "SR0_EXTRA2", "SR0_EXTRA3"}) {
            ASSERT_TRUE(board.read_param(name, value)) << name;
            EXPECT_EQ(value.param_value, 0.0f) << name;
        }
    }));
}

}  // namespace
