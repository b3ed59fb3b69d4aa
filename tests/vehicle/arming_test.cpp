// Arming on the host board: the pre-arm checks with their reports to the operator, and
// arming and disarming by the sticks, by the ground station and automatically, each
// with its log record.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "gcs/gcs_mavlink_common.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/arming.h"
#include "tests/vehicle/support/fixture_mode.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint8_t CRITICAL = MAV_SEVERITY_CRITICAL;
constexpr uint8_t DEBUG = MAV_SEVERITY_DEBUG;
constexpr uint32_t PREARM_PASSED_BIT = 1U << 4;

// Started, with the pre-arm checks passing on the world as it is.
void start_passing(VehicleBoard &board)
{
    board.peer_heartbeats = true;
    board.start();
    ASSERT_TRUE(board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND)) << all_heard(board.gcs);
}

}  // namespace

// On a clean world the checks pass without a word. A failure that arises is reported at
// once (at most 4 s after the last report), a standing one every 30 s, and a failure that
// follows a pass within 4 s of a report waits out those 4 s; ARMING_OPTIONS 1 keeps the
// period quiet. A check reported with its bit that runs with the bit off speaks at debug.
TEST(PreArmReports, TimingSeverityAndSilence)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        start_passing(board);
        board.gcs.clear();
        board.run(31 * SECOND);
        EXPECT_TRUE(heard_starting(board.gcs, "PreArm:").empty()) << all_heard(board.gcs);
        EXPECT_NE(raviri.ap.value & PREARM_PASSED_BIT, 0u);

        const uint64_t fault_us = board.now();
        board.set_params({{"ANGLE_MAX", 500}});
        auto reports = [&] { return heard_starting(board.gcs, "PreArm: Check ANGLE_MAX"); };
        ASSERT_TRUE(board.run_until([&] { return reports().size() >= 2; }, 40 * SECOND)) << all_heard(board.gcs);
        EXPECT_LT(reports()[0].at_us - fault_us, 6100 * MS);
        EXPECT_EQ(reports()[0].severity, CRITICAL);
        EXPECT_GT(reports()[1].at_us - reports()[0].at_us, 30 * SECOND);
        EXPECT_LT(reports()[1].at_us - reports()[0].at_us, 31100 * MS);
        EXPECT_FALSE(raviri.ap.prearm_passed);

        // Passing again just after that report, and failing again: the report comes 4 s
        // after the last one.
        const uint64_t last_report_us = reports()[1].at_us;
        board.set_params({{"ANGLE_MAX", 3000}});
        ASSERT_TRUE(board.run_until([] { return raviri.ap.prearm_passed; }, 2 * SECOND));
        board.set_params({{"ANGLE_MAX", 500}});
        ASSERT_TRUE(board.run_until([&] { return reports().size() >= 3; }, 10 * SECOND))
            << last_report_us << all_heard(board.gcs);
        EXPECT_GT(reports()[2].at_us - last_report_us, 4 * SECOND);
        EXPECT_LT(reports()[2].at_us - last_report_us, 5200 * MS);

        board.set_params({{"ARMING_OPTIONS", 1}});
        board.run(32 * SECOND);
        EXPECT_EQ(reports().size(), 3u);
        EXPECT_FALSE(raviri.ap.prearm_passed);

        // The radio's calibration always counts; with the RC bit off its text is debug.
        board.set_params({{"ARMING_OPTIONS", 0}, {"ANGLE_MAX", 3000}, {"ARMING_CHECK", 2}});
        board.in_loop([] { rc().set_calibrating(true); });
        auto calibrating = [&] { return heard_starting(board.gcs, "PreArm: RC calibrating"); };
        ASSERT_TRUE(board.run_until([&] { return !calibrating().empty(); }, 32 * SECOND)) << all_heard(board.gcs);
        EXPECT_EQ(calibrating()[0].severity, DEBUG);
        EXPECT_FALSE(raviri.ap.prearm_passed);
    }));
}

namespace {

// One fault of the pre-arm table: how to make it and take it back, and the text it
// gives (only its start, where it carries a measured value).
struct FaultRow {
    const char *name;
    std::map<std::string, float> params;
    std::function<void(VehicleBoard &)> make;
    std::function<void(VehicleBoard &)> undo;
    std::string text;
    bool text_is_start = false;
};

void nothing(VehicleBoard &) {}

}  // namespace

// Each fault in turn, on a vehicle that passed before it: its own text at critical
// within the 4 s of a new failure, cut to 50 characters; then it passes again.
TEST(PreArmChecks, EachFaultGivesItsText)
{
    std::vector<FaultRow> rows = {
        {"throttle failsafe value", {{"FS_THR_VALUE", 905}}, nothing, nothing, "PreArm: Check FS_THR_VALUE"},
        {"lean angle limit", {{"ANGLE_MAX", 500}}, nothing, nothing, "PreArm: Check ANGLE_MAX"},
        {"roll stick range", {{"RC1_MIN", 1350}}, nothing, nothing, "PreArm: Roll radio min too high"},
        {"no frame class", {{"FRAME_CLASS", 0}}, nothing, nothing, "PreArm: Motors: Check frame class and type"},
        {"helicopter frame class", {{"FRAME_CLASS", 6}}, nothing, nothing, "PreArm: Motors: Check frame class and type"},
        {"biased second accelerometer", {{"INS_ACC2OFFS_X", 1.5f}}, nothing, nothing, "PreArm: Accels inconsistent"},
        {"compass failed",
         {},
         [](VehicleBoard &b) { b.world.faults().compass_failed[0] = true; },
         [](VehicleBoard &b) { b.world.faults().compass_failed[0] = false; },
         "PreArm: Compass not healthy"},
        {"disarm switch high",
         {{"RC7_OPTION", 81}},
         [](VehicleBoard &b) { b.world.transmitter().set_switch(7, 2); },
         [](VehicleBoard &b) { b.world.transmitter().set_switch(7, 0); },
         "PreArm: Disarm Switch on"},
        {"two RC input ports",
         {{"SERIAL2_PROTOCOL", 23}, {"SERIAL3_PROTOCOL", 23}},
         nothing,
         nothing,
         "PreArm: Multiple SERIAL ports configured for RC in"},
        {"internal error",
         {},
         [](VehicleBoard &b) {
             b.in_loop([] {
                 NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, 1234);
                 NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, 1235);
             });
         },
         [](VehicleBoard &b) { b.in_loop([] { NV::internalerror().internal_errors = 0; }); },
         "PreArm: Internal errors 0x",
         true},
        {"barometer drifting",
         {{"BARO_ALTERR_MAX", 5}},
         [](VehicleBoard &b) {
             b.world.faults().baro_drift_pa_per_s[0] = 40.0;
             b.world.faults().baro_drift_pa_per_s[1] = 40.0;
         },
         [](VehicleBoard &b) {
             b.world.faults().baro_drift_pa_per_s[0] = 0.0;
             b.world.faults().baro_drift_pa_per_s[1] = 0.0;
         },
         "PreArm: Baro: GPS alt error",
         true},
    };
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        FixtureMode position_mode(raviri);
        rows.push_back({"GPS lost in a position mode",
                        {},
                        [&](VehicleBoard &b) {
                            b.in_loop([&] { raviri.flightmode = &position_mode; });
                            b.world.faults().gps_lost = true;
                        },
                        [](VehicleBoard &b) {
                            b.world.faults().gps_lost = false;
                            b.in_loop([] { raviri.flightmode = &raviri.mode_stabilize; });
                        },
                        "PreArm: GPS 1: Bad fix"});
        rows.push_back({"radio lost",
                        {},
                        [](VehicleBoard &b) { b.world.faults().radio_lost = true; },
                        [](VehicleBoard &b) { b.world.faults().radio_lost = false; },
                        "PreArm: Radio failsafe on"});
        start_passing(board);
        for (const FaultRow &row : rows) {
            SCOPED_TRACE(row.name);
            std::map<std::string, float> before;
            for (const auto &p : row.params) {
                mavlink_param_value_t value{};
                ASSERT_TRUE(board.read_param(p.first.c_str(), value)) << p.first;
                before[p.first] = value.param_value;
            }
            board.gcs.clear();
            board.set_params(row.params);
            row.make(board);
            auto matching = [&] {
                std::vector<HeardText> found = heard_starting(board.gcs, row.text);
                found.erase(std::remove_if(found.begin(), found.end(),
                                           [&](const HeardText &h) { return !row.text_is_start && h.text != row.text; }),
                            found.end());
                return found;
            };
            EXPECT_TRUE(board.run_until([&] { return !matching().empty(); }, 20 * SECOND)) << all_heard(board.gcs);
            if (!matching().empty()) {
                EXPECT_EQ(matching()[0].severity, CRITICAL);
            }
            for (const HeardText &h : heard_texts(board.gcs)) {
                EXPECT_LE(h.text.size(), 50u) << h.text;
            }
            EXPECT_FALSE(raviri.ap.prearm_passed);
            row.undo(board);
            board.set_params(before);
            EXPECT_TRUE(board.run_until([] { return raviri.ap.prearm_passed; }, 30 * SECOND)) << all_heard(board.gcs);
        }
    }));
}

namespace {

constexpr float FORCE = GCS_MAVLINK_Common::FORCE_DISARM_MAGIC;
constexpr uint8_t METHOD_MAVLINK = 1;

bool armed()
{
    return raviri.motors->armed();
}

}  // namespace

// Arming and disarming from the ground station: the heartbeat's armed mode, a disarm in
// flight the station must force, the arm without checks and its warning (the mandatory
// checks still refuse), a refusal for leaning, and every arm and disarm in the log (none
// for the refusals).
TEST(Arming, GroundStationCommandsAndTheLog)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), {{"LOG_DISARMED", 1}});  // one log for the whole boot
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;
        VehicleBoard board(dir.path(), options);
        start_passing(board);

        EXPECT_EQ(arm_disarm(board, 1), MAV_RESULT_ACCEPTED) << all_heard(board.gcs);
        EXPECT_TRUE(armed());
        EXPECT_TRUE(hal.util->get_soft_armed());
        EXPECT_EQ(raviri.arming.last_arm_method(), NV_Arming::Method::MAVLINK);
        board.gcs.clear();
        ASSERT_TRUE(board.run_until([&] { return !board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).empty(); },
                                    2 * SECOND));
        EXPECT_EQ(board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).back().base_mode, 209);
        EXPECT_EQ(arm_disarm(board, 1), MAV_RESULT_ACCEPTED);

        board.in_loop([] { raviri.ap.land_complete = false; });  // as the land detector has it in flight
        EXPECT_EQ(arm_disarm(board, 0), MAV_RESULT_FAILED);
        EXPECT_TRUE(armed());
        EXPECT_EQ(arm_disarm(board, 0, FORCE), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(armed());
        EXPECT_FALSE(hal.util->get_soft_armed());
        EXPECT_TRUE(raviri.ap.land_complete);
        EXPECT_EQ(arm_disarm(board, 0), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(arm_disarm(board, 2), MAV_RESULT_UNSUPPORTED);

        // Without checks the mandatory ones still run, and the operator is warned.
        board.set_params({{"ARMING_CHECK", 0}});
        board.gcs.clear();
        EXPECT_EQ(arm_disarm(board, 1), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(heard(board.gcs, "Warning: Arming Checks Disabled")) << all_heard(board.gcs);
        EXPECT_EQ(arm_disarm(board, 0), MAV_RESULT_ACCEPTED);
        std::map<std::string, float> ports;
        for (const char *name : {"SERIAL2_PROTOCOL", "SERIAL3_PROTOCOL"}) {
            mavlink_param_value_t value{};
            ASSERT_TRUE(board.read_param(name, value));
            ports[name] = value.param_value;
        }
        board.set_params({{"SERIAL2_PROTOCOL", 23}, {"SERIAL3_PROTOCOL", 23}});
        EXPECT_EQ(arm_disarm(board, 1), MAV_RESULT_FAILED);
        EXPECT_FALSE(heard_starting(board.gcs, "Arm: Multiple SERIAL ports configured for RC").empty())
            << all_heard(board.gcs);
        EXPECT_FALSE(armed());
        board.set_params(ports);
        board.set_params({{"ARMING_CHECK", 1}});

        // Held at 35 degrees of roll the vehicle leans too far.
        board.attached->world_now().hold(sim::world::Quat::from_euler(35.0 * M_PI / 180.0, 0.0, 0.0));
        ASSERT_TRUE(board.run_until([] { return raviri.ahrs.get_roll() > radians(34.0f) && raviri.ap.prearm_passed; },
                                    60 * SECOND))
            << all_heard(board.gcs);
        board.gcs.clear();
        EXPECT_EQ(arm_disarm(board, 1), MAV_RESULT_FAILED);
        EXPECT_TRUE(heard(board.gcs, "Arm: Leaning")) << all_heard(board.gcs);
        EXPECT_FALSE(armed());

        board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(board.card_image));
        EXPECT_EQ(log.error, "");
        struct Expected {
            uint64_t state, checks, forced, method;
        };
        const std::vector<Expected> expected = {
            {1, 1, 0, METHOD_MAVLINK},
            {0, 0, 1, METHOD_MAVLINK},
            {1, 0, 0, METHOD_MAVLINK},
            {0, 0, 0, METHOD_MAVLINK},
        };
        const std::vector<const logreader::Record *> arms = logreader::records_named(log, "ARM");
        ASSERT_EQ(arms.size(), expected.size());
        for (size_t i = 0; i < arms.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ((*arms[i])["ArmState"].u, expected[i].state);
            EXPECT_EQ((*arms[i])["ArmChecks"].u, expected[i].checks);
            EXPECT_EQ((*arms[i])["Forced"].u, expected[i].forced);
            EXPECT_EQ((*arms[i])["Method"].u, expected[i].method);
        }
        size_t armed_events = 0;
        size_t disarmed_events = 0;
        for (const logreader::Record *ev : logreader::records_named(log, "EV")) {
            armed_events += (*ev)["Id"].u == 10 ? 1 : 0;
            disarmed_events += (*ev)["Id"].u == 11 ? 1 : 0;
        }
        EXPECT_EQ(armed_events, 2u);
        EXPECT_EQ(disarmed_events, 2u);
    }));
}

namespace {

using Method = NV_Arming::Method;

// The pulses of the quad's four motor outputs, µs.
std::vector<double> motor_pulses(VehicleBoard &board)
{
    std::vector<double> out;
    for (int output = 0; output < 4; output++) {
        out.push_back(board.attached->probes().pulse(output).width_us);
    }
    return out;
}

// Holds the sticks until `done` or `max_us` has passed; then centres them.
bool hold_sticks(Flight &f, double roll, double yaw, const std::function<bool()> &done, uint64_t max_us)
{
    f.sticks(roll, 0, 0, yaw);
    const bool reached = f.board.run_until(done, max_us);
    f.sticks(0, 0, 0, 0);
    return reached;
}

}  // namespace

// The pilot's arming at zero throttle: right yaw held 2 s arms (a rolled stick refuses it
// with its text); the motors' outputs stay at their lowest pulse for 2 s, then idle;
// right yaw held 10 s starts the automatic trim; left yaw held 2 s disarms. A landed
// vehicle left idle disarms after DISARM_DELAY, after half of it with the motor
// interlock off. The log holds every arm and disarm with its method, none for a refusal.
TEST(Arming, BySticksAndAutomaticDisarm)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.start();
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND)) << all_heard(f.board.gcs);

        // Refused: the roll stick off centre, or (from the ground station) a raised throttle.
        f.board.gcs.clear();
        EXPECT_FALSE(hold_sticks(f, 0.5, 1, [] { return armed(); }, 2500 * MS));
        EXPECT_TRUE(heard(f.board.gcs, "Arm: Roll (RC1) is not neutral")) << all_heard(f.board.gcs);
        f.sticks(0, 0, 0.3, 0);
        f.board.run(200 * MS);
        EXPECT_EQ(arm_disarm(f.board, 1), MAV_RESULT_FAILED);
        EXPECT_TRUE(heard(f.board.gcs, "Arm: Throttle too high")) << all_heard(f.board.gcs);
        f.sticks(0, 0, 0, 0);
        f.board.run(600 * MS);  // the throttle counts as zero again

        // Right yaw: armed after 2 s of it, not before.
        const uint64_t held_us = f.board.now();
        f.sticks(0, 0, 0, 1);
        ASSERT_TRUE(f.board.run_until([] { return armed(); }, 3 * SECOND)) << all_heard(f.board.gcs);
        const uint64_t armed_us = f.board.now();
        EXPECT_GE(armed_us - held_us, 1900 * MS);
        EXPECT_LE(armed_us - held_us, 2200 * MS);
        EXPECT_EQ(raviri.arming.last_arm_method(), Method::RUDDER);
        // The outputs at their lowest for the arming delay, then at ground idle.
        std::vector<std::vector<double>> early;
        while (f.board.now() < armed_us + 1900 * MS) {
            f.board.run(100 * MS);
            early.push_back(motor_pulses(f.board));
        }
        for (const std::vector<double> &pulses : early) {
            EXPECT_EQ(pulses, std::vector<double>(4, 1000.0));
        }
        // MOT_SPIN_ARM 0.1 of the 1000-2000 range, reached over the spool-up.
        EXPECT_TRUE(f.board.run_until([&] { return motor_pulses(f.board) == std::vector<double>(4, 1100.0); },
                                      700 * MS));
        EXPECT_EQ(raviri.motors->get_spool_state(), NV_Motors::SpoolState::GROUND_IDLE);
        // Held on, the stick starts the automatic trim 10 s after it was moved.
        ASSERT_TRUE(f.board.run_until([&] { return heard(f.board.gcs, "AutoTrim start"); }, 9 * SECOND))
            << all_heard(f.board.gcs);
        EXPECT_NEAR(double(f.board.now() - held_us) / SECOND, 10.0, 0.2);
        EXPECT_TRUE(armed());

        // Left yaw: disarmed after 2 s of it.
        f.sticks(0, 0, 0, 0);
        f.board.run(500 * MS);
        const uint64_t left_us = f.board.now();
        ASSERT_TRUE(hold_sticks(f, 0, -1, [] { return !armed(); }, 3 * SECOND));
        EXPECT_NEAR(double(f.board.now() - left_us) / SECOND, 2.0, 0.2);
        EXPECT_EQ(raviri.arming.last_disarm_method(), Method::RUDDER);

        // Left idle on the ground: disarmed after DISARM_DELAY, or half of it with the
        // interlock off.
        for (const double after_s : {10.0, 5.0}) {
            SCOPED_TRACE(after_s);
            if (after_s == 5.0) {
                f.board.set_params({{"RC8_OPTION", 32}});  // the interlock switch, low
                f.board.run(1500 * MS);
                ASSERT_TRUE(raviri.ap.using_interlock);
            }
            f.board.run(500 * MS);
            ASSERT_TRUE(hold_sticks(f, 0, 1, [] { return armed(); }, 3 * SECOND)) << all_heard(f.board.gcs);
            const uint64_t idle_us = f.board.now();
            ASSERT_TRUE(f.board.run_until([] { return !armed(); }, 12 * SECOND));
            EXPECT_NEAR(double(f.board.now() - idle_us) / SECOND, after_s, 0.2);
            EXPECT_EQ(raviri.arming.last_disarm_method(), Method::DISARM_DELAY);
        }

        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        std::vector<std::pair<uint64_t, uint64_t>> arms;  // state, method
        for (const logreader::Record *r : logreader::records_named(log, "ARM")) {
            arms.emplace_back((*r)["ArmState"].u, (*r)["Method"].u);
        }
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 0}, {0, 0}, {1, 0}, {0, 17}, {1, 0}, {0, 17}};
        EXPECT_EQ(arms, expected);
        size_t armed_events = 0;
        for (const logreader::Record *ev : logreader::records_named(log, "EV")) {
            armed_events += (*ev)["Id"].u == 10 ? 1 : 0;
        }
        EXPECT_EQ(armed_events, 3u);
    }));
}

// Without logging while disarmed (LOG_DISARMED 0) the log opens as the vehicle arms: the
// arming is its first record after the start-up ones (its first event), and the disarm
// closes it with its own record.
TEST(Arming, TheLogOpenedAtArmingStartsWithTheArming)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), {{"LOG_DISARMED", 0}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;
        Flight f(dir.path(), options);
        f.start();
        f.arm();
        f.board.run(SECOND);
        ASSERT_TRUE(hold_sticks(f, 0, -1, [] { return !armed(); }, 3 * SECOND));
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        std::vector<uint64_t> arm_states;
        for (const logreader::Record *r : logreader::records_named(log, "ARM")) {
            arm_states.push_back((*r)["ArmState"].u);
        }
        EXPECT_EQ(arm_states, (std::vector<uint64_t>{1, 0}));
        const std::vector<const logreader::Record *> events = logreader::records_named(log, "EV");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ((*events.front())["Id"].u, 10u);  // armed
        // Nothing the vehicle logs in flight comes before the arming.
        const auto first_of = [&](const char *name) {
            const std::vector<const logreader::Record *> records = logreader::records_named(log, name);
            return records.empty() ? SIZE_MAX : records.front()->offset;
        };
        const size_t armed_at = first_of("ARM");
        for (const char *name : {"EV", "ATT", "CTUN", "IMU"}) {
            EXPECT_LT(armed_at, first_of(name)) << name;
        }
    }));
}

// The pilot's arming switches reach the vehicle's arming with its checks: the arm/disarm
// switch (the air-mode one marks how it was armed), the disarm switch, and the arming
// emergency stop, which stops the motors when low.
TEST(Arming, BySwitches)
{
    TempDir dir;
    store_params(dir.path(), {{"RC7_OPTION", 153}, {"RC8_OPTION", 154}, {"RC9_OPTION", 81}, {"RC10_OPTION", 165}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.tx().set_switch(10, 1);  // the emergency stop released, without arming
        f.start();
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND)) << all_heard(f.board.gcs);
        // A position counts once it held for 200 ms; arming without a card waits a second
        // for a log that cannot open.
        auto flip = [&](uint8_t channel, uint8_t position, bool armed_after) {
            f.tx().set_switch(channel, position);
            return f.board.run_until([&] { return armed() == armed_after; }, 2 * SECOND);
        };

        EXPECT_TRUE(flip(7, 2, true)) << all_heard(f.board.gcs);
        EXPECT_EQ(raviri.arming.last_arm_method(), Method::AUXSWITCH);
        EXPECT_FALSE(raviri.ap.armed_by_airmode_switch);
        EXPECT_TRUE(flip(7, 0, false));
        EXPECT_EQ(raviri.arming.last_disarm_method(), Method::AUXSWITCH);

        EXPECT_TRUE(flip(8, 2, true));
        EXPECT_TRUE(raviri.ap.armed_by_airmode_switch);
        EXPECT_TRUE(flip(9, 2, false));
        EXPECT_EQ(raviri.arming.last_disarm_method(), Method::AUXSWITCH);
        EXPECT_TRUE(flip(9, 0, false));
        EXPECT_TRUE(flip(8, 0, false));
        f.board.run(SECOND);  // the disarm switch is down again for the pre-arm checks

        EXPECT_TRUE(flip(10, 2, true)) << all_heard(f.board.gcs);
        EXPECT_FALSE(SRV_Channels::get_emergency_stop());
        f.tx().set_switch(10, 0);
        EXPECT_TRUE(f.board.run_until([] { return SRV_Channels::get_emergency_stop(); }, SECOND));
        EXPECT_TRUE(f.board.run_until([] { return !raviri.motors->get_interlock(); }, SECOND));
    }));
}

// A circular fence enabled before arming makes the position checks apply on the ground:
// they refuse with "Fence requires position" until the estimator uses the GPS, then
// pass, and the sticks arm.
TEST(PreArmChecks, AFenceEnabledOnTheGroundArmsOnceThereIsAPosition)
{
    TempDir dir;
    store_params(dir.path(), {{"FENCE_ENABLE", 1}, {"FENCE_TYPE", 2}, {"FENCE_RADIUS", 50}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        EXPECT_FALSE(heard_starting(f.board.gcs, "PreArm: Fence requires position").empty()) << all_heard(f.board.gcs);
        EXPECT_TRUE(raviri.position_ok());
    }));
}
