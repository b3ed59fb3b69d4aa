// AutoTune flown on the host board against the world's truth: a roll tune from AltHold by
// the AutoTune switch, touched down with the throttle low, and the disarm that keeps the
// tuned gains across a reboot or, after leaving the mode, forgets them; the tune from
// Loiter with its position hold and its records; the refusals.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <functional>
#include <map>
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

constexpr int AUTOTUNE_CHANNEL = 8;
// Roll alone keeps a tune short.
const std::map<std::string, float> ROLL_TUNE = {{"AUTOTUNE_AXES", 1}, {"RC8_OPTION", 17}};
constexpr uint64_t TUNE_CAP_US = 400 * SECOND;

AutoTune &tuner()
{
    return raviri.mode_autotune.autotune();
}

float roll_rate_p()
{
    return raviri.attitude_control->get_rate_roll_pid().kP();
}

// Hovering in AltHold, the switch into AutoTune and the roll tuned to success.
void tune_roll_from_althold(Flight &f)
{
    f.tx().set_channel(AUTOTUNE_CHANNEL, 1100);
    f.board.set_params(ROLL_TUNE);
    hover_in_althold(f, 15.0);
    f.tx().set_channel(AUTOTUNE_CHANNEL, 1900);
    ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode == &raviri.mode_autotune; }, SECOND));
    EXPECT_FALSE(tuner().holds_position());
    ASSERT_TRUE(f.board.run_until([] { return tuner().tune_mode() == SK_AutoTune::SUCCESS; }, TUNE_CAP_US));
    EXPECT_EQ(tuner().completed_axes(), 1u);
    EXPECT_FALSE(f.world().crash().crashed());
    f.board.run(SECOND);
    EXPECT_TRUE(heard(f.board, "AutoTune: Started"));
    EXPECT_TRUE(heard(f.board, "AutoTune: Roll complete"));
    EXPECT_TRUE(heard(f.board, "AutoTune: Success"));
}

// Down with the throttle stick low, then disarmed on the ground.
void land_and_disarm(Flight &f)
{
    f.sticks(0, 0, 0, 0);
    ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete); }, 30 * SECOND));
    f.board.run(SECOND);
    f.board.in_loop([] { ASSERT_TRUE(raviri.arming.disarm(NV_Arming::Method::MAVLINK)); });
    f.board.run(SECOND);
}

// The fresh processes hand values to the test through a file in the board's folder.
void keep(const std::string &file, float value)
{
    FILE *out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "%.9g\n", double(value));
    fclose(out);
}

float kept(const std::string &file)
{
    float value = NAN;
    FILE *in = fopen(file.c_str(), "r");
    if (in != nullptr) {
        EXPECT_EQ(fscanf(in, "%f", &value), 1);
        fclose(in);
    }
    return value;
}

// The next boot flies ATC_RAT_RLL_P at `expected`.
void expect_stored_roll_rate_p(const std::string &folder, float expected)
{
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(folder);
        f.board.start();
        mavlink_param_value_t read{};
        ASSERT_TRUE(f.board.read_param("ATC_RAT_RLL_P", read));
        EXPECT_FLOAT_EQ(read.param_value, expected);
    }));
}

// Disarmed in AutoTune after the roll completed, the tuned gains are saved: touching down
// with the throttle low idles the motors and twitches nothing, and the next boot flies the
// tuned roll gain.
TEST(AutoTuneFlight, RollTunedFromAltHoldIsSavedByADisarmInAutoTune)
{
    TempDir dir;
    const std::string tuned_file = dir.path() + "/tuned_p";
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        const float default_p = roll_rate_p();
        tune_roll_from_althold(f);

        f.sticks(0, 0, 0, 0);
        ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete); }, 30 * SECOND));
        EXPECT_EQ(raviri.flightmode, &raviri.mode_autotune);
        double peak_rate = 0;
        for (int i = 0; i < 200; i++) {
            f.board.run(10 * MS);
            const Flight::Rates r = f.rates_dps();
            peak_rate = fmax(peak_rate, fmax(fabs(r.roll_dps), fabs(r.pitch_dps)));
        }
        EXPECT_EQ(raviri.motors->get_spool_state(), NV_Motors::SpoolState::GROUND_IDLE);
        EXPECT_LT(peak_rate, 5.0);
        EXPECT_TRUE(f.world().on_ground());

        f.board.in_loop([] { ASSERT_TRUE(raviri.arming.disarm(NV_Arming::Method::MAVLINK)); });
        f.board.run(SECOND);
        EXPECT_TRUE(heard(f.board, "AutoTune: Saved gains for Roll "));
        EXPECT_EQ(tuner().tune_mode(), SK_AutoTune::NOT_STARTED);
        EXPECT_NE(roll_rate_p(), default_p);
        keep(tuned_file, roll_rate_p());
    }));
    expect_stored_roll_rate_p(dir.path(), kept(tuned_file));
}

// A tune left for AltHold flies the gains from before it at once; the disarm afterwards
// forgets the tune and saves nothing.
TEST(AutoTuneFlight, DisarmAfterLeavingForgetsTheTune)
{
    TempDir dir;
    const std::string default_file = dir.path() + "/default_p";
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        const float default_p = roll_rate_p();
        keep(default_file, default_p);
        tune_roll_from_althold(f);
        f.tx().set_channel(AUTOTUNE_CHANNEL, 1100);
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode == &raviri.mode_althold; }, SECOND));
        EXPECT_FLOAT_EQ(roll_rate_p(), default_p);
        land_and_disarm(f);
        EXPECT_FALSE(heard(f.board, "AutoTune: Saved gains for Roll "));
        EXPECT_EQ(tuner().tune_mode(), SK_AutoTune::NOT_STARTED);
        EXPECT_EQ(tuner().completed_axes(), 0u);
    }));
    expect_stored_roll_rate_p(dir.path(), kept(default_file));
}

// From Loiter the tune holds the position while it twitches: the twitches push the vehicle
// away and the hold brings it back. The rate PIDs of all three axes are logged on every
// twitch pass, with the tuner's start and stop events.
TEST(AutoTuneFlight, FromLoiterHoldsThePositionAndLogsThePids)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.start(true);
        f.board.set_params(ROLL_TUNE);
        hover_in_althold(f, 15.0);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        f.board.run(5 * SECOND);
        const sim::world::Vec3 start = f.world().state().position_ned;
        ASSERT_TRUE(enter(f, Mode::Number::AUTOTUNE));
        EXPECT_TRUE(tuner().holds_position());
        double worst_m = 0;
        for (int i = 0; i < 600; i++) {
            f.board.run(100 * MS);
            const sim::world::Vec3 &p = f.world().state().position_ned;
            worst_m = fmax(worst_m, hypot(p.x - start.x, p.y - start.y));
        }
        EXPECT_LT(worst_m, 12.0);
        const sim::world::Vec3 &end = f.world().state().position_ned;
        EXPECT_LT(hypot(end.x - start.x, end.y - start.y), 3.0);
        EXPECT_EQ(tuner().tune_mode(), SK_AutoTune::TUNING);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        f.board.run(SECOND);
        EXPECT_TRUE(heard(f.board, "AutoTune: Stopped"));

        // Every twitch pass writes its ATDE and the three rate PIDs.
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        const double twitch_passes = double(logreader::records_named(log, "ATDE").size());
        EXPECT_GT(twitch_passes, 1000.0);
        for (const char *name : {"PIDR", "PIDP", "PIDY"}) {
            EXPECT_NEAR(double(logreader::records_named(log, name).size()), twitch_passes, twitch_passes * 0.01)
                << name;
        }
        EXPECT_EQ(event_times(log, SK_AutoTune::EVENT_INITIALISED).size(), 1u);
        EXPECT_EQ(event_times(log, SK_AutoTune::EVENT_OFF).size(), 1u);
    }));
}

// AutoTune refuses from Acro, at zero throttle in Stabilize, on the ground and disarmed;
// the vehicle keeps its mode.
TEST(AutoTuneFlight, Refusals)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        struct Row {
            const char *name;
            std::function<void()> set_up;
            Mode::Number stays_in;
        };
        const Row rows[] = {
            {"disarmed", [] {}, Mode::Number::STABILIZE},
            {"landed",
             [&] {
                 f.arm();
                 f.board.run(2 * SECOND);
             },
             Mode::Number::STABILIZE},
            {"flying in Acro",
             [&] {
                 ASSERT_TRUE(f.take_off_to(15.0));
                 ASSERT_TRUE(f.switch_to(ACRO_POS, Mode::Number::ACRO));
                 f.board.run(SECOND);
             },
             Mode::Number::ACRO},
            {"zero throttle in Stabilize",
             [&] {
                 ASSERT_TRUE(f.switch_to(STABILIZE_POS, Mode::Number::STABILIZE));
                 f.sticks(0, 0, 0, 0);
                 f.board.run(600 * MS);
             },
             Mode::Number::STABILIZE},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            row.set_up();
            f.board.gcs.clear();
            EXPECT_FALSE(enter(f, Mode::Number::AUTOTUNE));
            f.board.run(200 * MS);
            EXPECT_EQ(raviri.flightmode->mode_number(), row.stays_in);
            EXPECT_TRUE(heard(f.board, "Mode change to AUTOTUNE failed: init failed"));
        }
        f.sticks(0, 0, 0.5, 0);
    }));
}

}  // namespace
