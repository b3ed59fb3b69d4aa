// The checks for a vehicle out of control, flown on the host board: two motors cut in
// Stabilize give the crash disarm (and none in Acro), a weak motor the thrust-loss boost,
// an unbalanced yaw the warning at most every 10 s, and the parachute's manual release
// refused on the ground and too low, released above CHUTE_ALT_MIN.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The texts heard that start with `prefix`.
std::vector<std::string> texts_starting(const VehicleBoard &board, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &t : status_texts(board.gcs)) {
        if (t.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(t);
        }
    }
    return found;
}

// Two motors of one side cut at 20 m: Stabilize tips over and, once at rest upside down
// for 2 s, disarms as crashed with its text and ERR 12/1; Acro never declares a crash.
TEST(CrashCheck, TwoMotorsCutTipsOverAndDisarmsExceptInAcro)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    struct Row {
        const char *name;
        bool acro;
    };
    for (const Row &row : {Row{"Stabilize", false}, Row{"Acro", true}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path(), with_card());
            f.start(true);
            arm_forced(f);
            ASSERT_TRUE(f.take_off_to(20.0));
            f.board.run(2 * SECOND);
            if (row.acro) {
                ASSERT_TRUE(f.switch_to(ACRO_POS, Mode::Number::ACRO));
            }
            f.world().set_motor_health(0, 0.0);
            f.world().set_motor_health(2, 0.0);
            // The pilot holds full throttle: at mid-stick the angle boost cuts the throttle of
            // an inverted vehicle, and the land detector's second comes before the crash's two.
            f.sticks(0, 0, 1.0, 0);
            const uint64_t cut_us = f.board.now();
            const bool disarmed = f.board.run_until([] { return !raviri.motors->armed(); }, 15 * SECOND);
            const std::vector<std::string> crash_texts = texts_starting(f.board, "Crash: Disarming: AngErr=");
            if (row.acro) {
                EXPECT_FALSE(disarmed);
                EXPECT_TRUE(crash_texts.empty());
                return;
            }
            ASSERT_TRUE(disarmed);
            EXPECT_GT(f.board.now() - cut_us, 2 * SECOND);
            EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::CRASH);
            ASSERT_EQ(crash_texts.size(), 1u);
            int angle_error = 0;
            float accel = 0;
            ASSERT_EQ(sscanf(crash_texts[0].c_str(), "Crash: Disarming: AngErr=%d>30, Accel=%f<3.0", &angle_error,
                             &accel),
                      2)
                << crash_texts[0];
            EXPECT_GT(angle_error, 30);
            EXPECT_LT(accel, 3.0f);
            f.board.run(2 * SECOND);
            const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
            ASSERT_EQ(log.error, "");
            EXPECT_TRUE(logged_error(log, 12, 1));
        }));
    }
}

// A motor at 40 % thrust in an AltHold hover: the others saturate while the vehicle
// sinks, and after a second the thrust-loss text names the motor, ERR 25/1 is logged and
// the motors boost.
TEST(CrashCheck, WeakMotorGivesThrustLossAndBoost)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(15.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(3 * SECOND);
        f.world().set_motor_health(0, 0.4);
        ASSERT_TRUE(f.board.run_until([&] { return !texts_starting(f.board, "Potential Thrust Loss (").empty(); },
                                      10 * SECOND));
        EXPECT_TRUE(raviri.motors->get_thrust_boost());
        const std::string text = texts_starting(f.board, "Potential Thrust Loss (")[0];
        EXPECT_EQ(text, "Potential Thrust Loss (" + std::to_string(raviri.motors->get_lost_motor() + 1) + ")");
        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        EXPECT_TRUE(logged_error(log, 25, 1));
    }));
}

// The two motors turning one way weaker: the yaw integrator runs to its limit and the
// warning comes at most every 10 s.
TEST(CrashCheck, YawImbalanceWarnsAtMostEveryTenSeconds)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        // A small integrator limit, which the imbalance fills.
        f.board.set_params({{"ATC_RAT_YAW_IMAX", 0.1f}});
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(10.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(2 * SECOND);
        f.world().set_motor_health(0, 0.75);
        f.world().set_motor_health(1, 0.75);
        std::vector<uint64_t> warned_us;
        size_t heard_count = 0;
        for (uint64_t t = 0; t < 25 * SECOND; t += 50 * MS) {
            f.board.run(50 * MS);
            const size_t now_count = texts_starting(f.board, "Yaw Imbalance ").size();
            if (now_count > heard_count) {
                warned_us.push_back(f.board.now());
                heard_count = now_count;
            }
        }
        ASSERT_GE(warned_us.size(), 2u);
        EXPECT_LE(warned_us.size(), 3u);
        for (size_t i = 1; i < warned_us.size(); i++) {
            EXPECT_GE(warned_us[i] - warned_us[i - 1], 10 * SECOND);
        }
        const std::string first = texts_starting(f.board, "Yaw Imbalance ")[0];
        EXPECT_EQ(first.back(), '%');
    }));
}

// The parachute's manual release (switch function 22 on channel 7): landed, and below
// CHUTE_ALT_MIN, it is refused with its text and error; above, the motors disarm and the
// parachute releases.
TEST(CrashCheck, ParachuteManualRelease)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        f.board.set_params({{"CHUTE_ENABLED", 1}, {"CHUTE_ALT_MIN", 10}, {"RC7_OPTION", 22}});
        f.tx().set_channel(7, 1100);
        arm_forced(f);
        f.board.run(2 * SECOND);
        auto pull = [&] {
            f.tx().set_channel(7, 1900);
            f.board.run(500 * MS);
            f.tx().set_channel(7, 1100);
            f.board.run(500 * MS);
        };
        pull();
        EXPECT_TRUE(heard(f.board, "Parachute: Landed"));
        EXPECT_TRUE(raviri.motors->armed());

        ASSERT_TRUE(f.take_off_to(5.0));
        pull();
        EXPECT_TRUE(heard(f.board, "Parachute: Too low"));
        EXPECT_TRUE(raviri.motors->armed());

        ASSERT_TRUE(f.take_off_to(14.0));
        f.board.run(SECOND);
        pull();
        EXPECT_FALSE(raviri.motors->armed());
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::PARACHUTE);
        EXPECT_TRUE(f.board.run_until([&] { return heard(f.board, "Parachute: Released"); }, 3 * SECOND));
        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        EXPECT_TRUE(logged_error(log, 15, 3));
        EXPECT_TRUE(logged_error(log, 15, 2));
    }));
}

}  // namespace
