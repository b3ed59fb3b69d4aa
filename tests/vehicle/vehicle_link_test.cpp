// The vehicle on the host board: its ground-station link on the board's real serial ports, with a ground station on serial 0 (USB) and a companion computer on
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
#include "io/rc_protocol/rc_protocol.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

std::multiset<std::string> texts_of(const Peer &peer)
{
    std::multiset<std::string> texts;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        texts.insert(std::to_string(t.severity) + " " + std::string(t.text, strnlen(t.text, 50)));
    }
    return texts;
}

// Once started, the heartbeat tells a quadrotor in Stabilize, disarmed and standing by,
// once a second on every port; the ground station heard the start-up's texts.
TEST(VehicleLink, HeartbeatsAtOneHertzAndTheStartUpTextsOnEveryPort)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        const std::multiset<std::string> startup_texts = texts_of(board.gcs);
        board.gcs.clear();
        board.companion.clear();
        board.run(5 * SECOND);
        for (uint8_t port = 0; port < 2; port++) {
            const Peer &peer = port == 0 ? board.gcs : board.companion;
            const std::vector<mavlink_heartbeat_t> beats = peer.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
            ASSERT_GE(beats.size(), 5u);
            EXPECT_LE(beats.size(), 6u);
            for (const mavlink_heartbeat_t &beat : beats) {
                EXPECT_EQ(beat.type, 2);  // quadrotor
                EXPECT_EQ(beat.base_mode, 81);  // custom mode, stabilize, manual input; disarmed
                EXPECT_EQ(beat.custom_mode, 0u);  // Stabilize
                EXPECT_EQ(beat.system_status, 3);  // standby
                EXPECT_EQ(beat.mavlink_version, 3);
            }
            const std::vector<uint64_t> at = peer.times(MAVLINK_MSG_ID_HEARTBEAT);
            for (size_t i = 1; i < at.size(); i++) {
                EXPECT_NEAR(double(at[i] - at[i - 1]), 1e6, 30e3) << "beat " << i;
            }
            EXPECT_EQ(peer.rx_status.rx_drop_count, 0u);
        }
        for (const char *text : {"6 Calibrating barometer", "6 Barometer 1 calibration complete",
                                 "6 Barometer 2 calibration complete", "6 Norvane Ready"}) {
            EXPECT_EQ(startup_texts.count(text), 1u) << text;
        }
    }));
}

// The world's RC receiver is found on the pin when the pilot's radio comes on, and the
// ground station hears of it.
TEST(VehicleLink, TheWorldsReceiverIsDecoded)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        board.run(500 * MS);
        EXPECT_EQ(NV::RC().protocol_detected(), NV_RCProtocol::NONE);
        board.world.faults().radio_lost = false;
        auto decoding = [&] {
            for (const mavlink_statustext_t &t : board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
                if (std::string(t.text, strnlen(t.text, 50)) == "RCInput: decoding SBUS(2)") {
                    return t.severity == 7;
                }
            }
            return false;
        };
        EXPECT_TRUE(board.run_until(decoding, 2 * SECOND));
    }));
}

TEST(VehicleLink, TheParameterListHasEveryParameterOnceWithIndexAndCount)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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
        // The list, and any value the vehicle saved meanwhile announced again (the
        // estimator's source settings when it starts).
        const std::vector<mavlink_param_value_t> all = values();
        const uint16_t count = all[0].param_count;
        ASSERT_GE(all.size(), count);
        ASSERT_LE(all.size(), count + 2u);
        std::set<uint16_t> indices;
        std::map<std::string, float> by_name;
        for (const mavlink_param_value_t &v : all) {
            EXPECT_EQ(v.param_count, count);
            if (v.param_index == 0xFFFF) {
                continue;  // an announcement, not a row of the list
            }
            indices.insert(v.param_index);
            by_name[param_name(v.param_id)] = v.param_value;
        }
        EXPECT_EQ(indices.size(), count);
        EXPECT_EQ(*indices.rbegin(), count - 1);
        EXPECT_EQ(by_name.size(), count);
        // A parameter of each library's table, at its default; the format version stored
        // at the first boot; the mixer's and the controllers', which exist from start-up.
        const std::map<std::string, float> expected = {
            {"FORMAT_VERSION", 120.0f}, {"SYSID_THISMAV", 1.0f}, {"FLTMODE_GCSBLOCK", 0.0f},
            {"MOT_PWM_TYPE", 0.0f}, {"ATC_ANG_RLL_P", 4.5f}, {"PSC_POSZ_P", 1.0f}, {"SERIAL0_PROTOCOL", 2.0f}, {"SERIAL1_BAUD", 57.0f},
            {"SR0_EXTRA1", 0.0f},     {"SCHED_LOOP_RATE", 400.0f}, {"BRD_RTC_TYPES", 1.0f}, {"CUST_ROT_ENABLE", 0.0f},
            {"STAT_BOOTCNT", 1.0f},   {"NTF_LED_TYPES", 122887.0f},
        };
        for (const auto &[name, value] : expected) {
            ASSERT_EQ(by_name.count(name), 1u) << name;
            EXPECT_EQ(by_name[name], value) << name;
        }
    }));
}

TEST(VehicleLink, ASetParameterIsSavedAnsweredAndKeptAcrossAReset)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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
        VehicleBoard board(dir.path());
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

TEST(VehicleLink, TheOutputsFollowTheirFunctionsEveryPass)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        for (const auto &p : std::map<std::string, float>{{"SERVO1_FUNCTION", 135}, {"SERVO1_TRIM", 1234},
                                                          {"SERVO2_FUNCTION", 136}, {"BRD_SAFETY_DEFLT", 0}}) {
            board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set(p.first.c_str(), p.second));
        }
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.run(100 * MS);
        const sim::outputs::OutputProbes &probes = board.attached->probes();
        EXPECT_EQ(probes.pulse(0).width_us, 1234);
        EXPECT_EQ(probes.pulse(1).width_us, 1900);
        // The quad's third and fourth motors keep their outputs, at the lowest pulse with
        // the motors shut down.
        EXPECT_EQ(probes.pulse(2).width_us, 1000);
        EXPECT_EQ(probes.pulse(3).width_us, 1000);
        EXPECT_EQ(probes.pulse(4).width_us, 0) << "no function: no pulses";
        // A change of the trim shows at the next refresh of the functions, once a second.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set("SERVO1_TRIM", 1432));
        board.run(1100 * MS);
        EXPECT_EQ(probes.pulse(0).width_us, 1432);
    }));
}

TEST(VehicleLink, TwoMavlinkPortsWorkTogetherAndRouteBetweenThem)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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

TEST(VehicleLink, TheLogListComesFromTheLogger)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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

TEST(VehicleLink, GarbageOnAPortChangesNothingAndIsCounted)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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
            EXPECT_GE(raviri._gcs.chan(c)->get_status().rx_drop_count, 2u) << "channel " << int(c);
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

namespace imus {

Vector3f to_float(const sim::world::Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

// Both IMUs healthy, their rates (and, unless turning, accelerations) those of the world
// within the noise left after the 20 Hz filters, which lag a turning vehicle's
// acceleration, and the default IMUs' errors: gyro biases calibrated at start-up, accel
// biases and scale errors up to 0.2 m/s^2 at rest.
void expect_follow_the_world(VehicleBoard &board, bool turning)
{
    const NV_InertialSensor &ins = raviri.ins;
    sim::world::World &world = board.attached->world_now();
    for (uint8_t i = 0; i < 2; i++) {
        EXPECT_TRUE(ins.get_gyro_health(i) && ins.get_accel_health(i)) << int(i);
        EXPECT_LT((ins.get_gyro(i) - to_float(world.imu_truth(i).gyro)).length(), 0.01f) << int(i);
        if (!turning) {
            EXPECT_LT((ins.get_accel(i) - to_float(world.imu_truth(i).accel)).length(), 0.25f) << int(i);
        }
    }
}

}  // namespace imus

// The vehicle's sample source is the inertial front end with the board's two IMUs,
// whose FIFOs pace the loop at 400 Hz.
TEST(VehicleImus, BothImusFoundReportedAndPacingTheLoop)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        const std::vector<uint8_t> &console = board.serial0.sent();
        EXPECT_NE(std::string(console.begin(), console.end()).find("BMI270 initialized after 0 retries\n"),
                  std::string::npos);
        const std::pair<const char *, float> ids[] = {
            {"INS_GYR_ID", 3670282.0f}, {"INS_ACC_ID", 3670282.0f}, {"INS_GYR2_ID", 3408146.0f}, {"INS_ACC2_ID", 3408146.0f}};
        for (const auto &id : ids) {
            mavlink_param_value_t value{};
            ASSERT_TRUE(board.read_param(id.first, value)) << id.first;
            EXPECT_EQ(value.param_value, id.second) << id.first;
        }

        const NV_Scheduler &scheduler = raviri.scheduler;
        const uint32_t passes_before = scheduler.ticks32();
        board.run(2 * SECOND);
        EXPECT_NEAR(double(scheduler.ticks32() - passes_before), 800.0, 2.0);
        imus::expect_follow_the_world(board, false);
        board.attached->world_now().hold(sim::world::Quat::from_euler(0.3, 0.5, -2.0), {-0.8, 0.3, 1.2});
        board.run(SECOND);
        imus::expect_follow_the_world(board, true);

        // Without samples the loop runs only at the front end's bound on its wait.
        board.attached->sensors().bmi270->set_stalled(true);
        board.attached->sensors().icm42688->set_stalled(true);
        const uint32_t stalled_before = scheduler.ticks32();
        board.run(SECOND);
        EXPECT_NEAR(double(scheduler.ticks32() - stalled_before), 40.0, 2.0);
    }));
}
