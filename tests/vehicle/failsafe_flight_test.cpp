// The failsafes flown on the host board, each started through the world's faults: what
// starts it, when, the mode it changes to and why, the texts the ground station hears and
// the error records in the log; and the lock-up watchdog stopping the motors of a main
// loop that stalls.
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
#include "tests/vehicle/support/downward_rangefinder.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The texts heard from `first` on.
std::vector<std::string> texts_from(Flight &f, size_t first)
{
    const std::vector<std::string> all = status_texts(f.board.gcs);
    return first < all.size() ? std::vector<std::string>(all.begin() + long(first), all.end())
                              : std::vector<std::string>{};
}

bool heard_from(Flight &f, size_t first, const std::string &text)
{
    const std::vector<std::string> texts = texts_from(f, first);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t texts_count(Flight &f)
{
    return status_texts(f.board.gcs).size();
}

Mode::Number mode_now()
{
    return raviri.flightmode->mode_number();
}

// Armed by the sticks, up in Stabilize to `height` m, then holding in `mode`.
void hover_in(Flight &f, Mode::Number mode, double height = 8.0)
{
    f.arm();
    ASSERT_TRUE(f.take_off_to(height));
    if (mode == Mode::Number::ALT_HOLD) {
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, mode));
    } else {
        ASSERT_TRUE(enter(f, mode));
    }
    ASSERT_TRUE(f.board.run_until([&] { return fabs(f.climb_mps()) < 0.3 && f.ground_speed_mps() < 0.5; },
                                  15 * SECOND));
}

// The world's default quad on a three-cell pack (12.6 V full).
VehicleBoardOptions three_cell_pack(VehicleBoardOptions options = {})
{
    const sim::world::WorldOptions &w = options.world;
    options.world.vehicle = sim::world::make_vehicle(*sim::world::find_frame(w.frame), w.mass_kg, w.thrust_to_weight);
    options.world.vehicle->battery.cells = 3;
    return options;
}

// The pack measured on the board's pads, as the host board's divider scales it; low at
// 10.5 V, and RTL then.
const std::map<std::string, float> BATTERY_PARAMS = {
    {"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}, {"BATT_LOW_VOLT", 10.5f}, {"BATT_FS_LOW_ACT", 2}};

// Runs until `done`, sagging the pack so that its loaded terminals stay near `volts` (its
// load rises as its voltage falls).
bool hold_pack_at(Flight &f, double volts, const std::function<bool()> &done, uint64_t max_us)
{
    return f.board.run_until(
        [&] {
            f.board.world.faults().battery_sag_v += 0.3 * (f.world().battery().voltage() - volts);
            return done();
        },
        max_us);
}

logreader::Log card_log(Flight &f)
{
    f.board.run(2 * SECOND);
    logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
    EXPECT_EQ(log.error, "");
    return log;
}

// Radio loss in AltHold: "Radio Failsafe" 1.0 s after the last frame and RTL for the
// radio's loss; the radio back: "Radio Failsafe Cleared" and the mode kept; ERR 5/1, 5/0.
TEST(FailsafeFlight, RadioLossInAltHoldReturns)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        hover_in(f, Mode::Number::ALT_HOLD);
        const size_t before = texts_count(f);
        const uint64_t lost_us = f.board.now();
        f.board.world.faults().radio_lost = true;
        ASSERT_TRUE(f.board.run_until([&] { return heard_from(f, before, "Radio Failsafe"); }, 3 * SECOND));
        EXPECT_NEAR(double(f.board.now() - lost_us) / SECOND, 1.0, 0.15);
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::RADIO_LOSS);
        EXPECT_TRUE(raviri.failsafe.radio);
        f.board.run(2 * SECOND);

        f.board.world.faults().radio_lost = false;
        ASSERT_TRUE(f.board.run_until([&] { return heard_from(f, before, "Radio Failsafe Cleared"); }, 2 * SECOND));
        f.board.run(SECOND);
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_FALSE(raviri.failsafe.radio);
        EXPECT_TRUE(raviri.motors->armed());

        const logreader::Log log = card_log(f);
        EXPECT_TRUE(logged_error(log, 5, 1));
        EXPECT_TRUE(logged_error(log, 5, 0));
    }));
}

// Without GPS the return is refused: the radio's loss lands, holding its height for the
// first 4 s, then descending at LAND_SPEED.
TEST(FailsafeFlight, RadioLossWithoutGpsLandsAfterAHold)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.world.faults().gps_lost = true;
        f.start();
        hover_in(f, Mode::Number::ALT_HOLD);
        f.board.world.faults().radio_lost = true;
        ASSERT_TRUE(f.board.run_until([] { return mode_now() == Mode::Number::LAND; }, 3 * SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::RADIO_LOSS);
        const double held_m = f.height_m();
        const uint64_t entered_us = f.board.now();
        double lowest_m = held_m;
        while (f.board.now() - entered_us < 3800 * MS) {
            f.board.run(100 * MS);
            lowest_m = fmin(lowest_m, f.height_m());
        }
        EXPECT_NEAR(lowest_m, held_m, 0.3);
        // Then down at LAND_SPEED: without GPS there is no home to tell the height above.
        f.board.run(2 * SECOND);
        EXPECT_LT(f.height_m(), held_m - 0.4);
        EXPECT_NEAR(f.climb_mps(), -0.5, 0.1);
    }));
}

// On the ground the radio's loss disarms (Method 16) instead of flying anywhere: in the
// arming delay, and landed in AltHold.
TEST(FailsafeFlight, RadioLossOnTheGroundDisarms)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        for (const bool in_arming_delay : {true, false}) {
            SCOPED_TRACE(in_arming_delay ? "in the arming delay" : "landed");
            ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
            f.sticks(0, 0, 0.5, 0);
            arm_forced(f);
            if (!in_arming_delay) {
                f.board.run(2500 * MS);
            }
            const size_t before = texts_count(f);
            f.board.world.faults().radio_lost = true;
            ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 2 * SECOND));
            EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::RADIO_FAILSAFE);
            f.board.run(200 * MS);
            EXPECT_TRUE(heard_from(f, before, "Radio Failsafe - Disarming"));
            EXPECT_EQ(mode_now(), Mode::Number::ALT_HOLD);
            f.board.world.faults().radio_lost = false;
            ASSERT_TRUE(f.board.run_until([] { return !raviri.failsafe.radio; }, 2 * SECOND));
        }
    }));
}

// FS_THR_ENABLE's actions and their fallbacks, without a SmartRTL path (SRTL_POINTS 0):
// each row loses the radio in an AltHold hover and gets it back.
TEST(FailsafeFlight, RadioFailsafeActionsAndFallbacks)
{
    struct Row {
        int fs_thr_enable;
        Mode::Number mode;
        const char *text;  // besides "Radio Failsafe"
    };
    const std::vector<Row> rows = {
        {1, Mode::Number::RTL, nullptr},
        {2, Mode::Number::RTL, nullptr},
        {4, Mode::Number::RTL, "SmartRTL Unavailable, Trying RTL Mode"},
        {6, Mode::Number::RTL, "Trying RTL Mode"},
        {7, Mode::Number::BRAKE, nullptr},
        {3, Mode::Number::LAND, nullptr},
        {5, Mode::Number::LAND, "SmartRTL Unavailable, Using Land Mode"},
        {9, Mode::Number::LAND, nullptr},
    };
    TempDir dir;
    store_params(dir.path(), {{"SRTL_POINTS", 0}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        hover_in(f, Mode::Number::ALT_HOLD);
        for (const Row &row : rows) {
            SCOPED_TRACE("FS_THR_ENABLE " + std::to_string(row.fs_thr_enable));
            f.board.set_params({{"FS_THR_ENABLE", float(row.fs_thr_enable)}});
            const size_t before = texts_count(f);
            f.board.world.faults().radio_lost = true;
            ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.radio; }, 2 * SECOND));
            f.board.run(300 * MS);
            EXPECT_EQ(mode_now(), row.mode);
            if (row.mode != Mode::Number::ALT_HOLD) {
                EXPECT_EQ(raviri.control_mode_reason, ModeReason::RADIO_LOSS);
            }
            EXPECT_TRUE(heard_from(f, before, "Radio Failsafe"));
            if (row.text != nullptr) {
                EXPECT_TRUE(heard_from(f, before, row.text));
            }
            f.board.world.faults().radio_lost = false;
            ASSERT_TRUE(f.board.run_until([] { return !raviri.failsafe.radio; }, 2 * SECOND));
            ASSERT_TRUE(enter(f, Mode::Number::ALT_HOLD));
            f.board.run(SECOND);
        }
        EXPECT_TRUE(raviri.motors->armed());
    }));
}

// The ground station (id 255) stops its heartbeats. In Loiter with FS_OPTIONS 16 the
// pilot keeps control; heard again: "GCS Failsafe Cleared"; with FS_OPTIONS 0 the vehicle
// returns after FS_GCS_TIMEOUT (5 s), reason 5. ERR 8/1, 8/0.
TEST(FailsafeFlight, GroundStationLoss)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        f.board.set_params({{"FS_GCS_ENABLE", 1}});
        hover_in(f, Mode::Number::LOITER);

        size_t before = texts_count(f);
        f.board.peer_heartbeats = false;
        const uint64_t silent_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.gcs; }, 8 * SECOND));
        // The check runs at 3 Hz once the last heartbeat is 5 s old.
        EXPECT_NEAR(double(f.board.now() - silent_us) / SECOND, 5.0, 1.4);
        f.board.run(500 * MS);
        EXPECT_TRUE(heard_from(f, before, "GCS Failsafe - Continuing Pilot Control"));
        EXPECT_EQ(mode_now(), Mode::Number::LOITER);

        f.board.peer_heartbeats = true;
        ASSERT_TRUE(f.board.run_until([&] { return heard_from(f, before, "GCS Failsafe Cleared"); }, 2 * SECOND));
        EXPECT_FALSE(raviri.failsafe.gcs);

        f.board.set_params({{"FS_OPTIONS", 0}});
        before = texts_count(f);
        f.board.peer_heartbeats = false;
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.gcs; }, 8 * SECOND));
        f.board.run(500 * MS);
        EXPECT_TRUE(heard_from(f, before, "GCS Failsafe"));
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::GCS_LOSS);
        f.board.peer_heartbeats = true;

        const logreader::Log log = card_log(f);
        EXPECT_TRUE(logged_error(log, 8, 1));
        EXPECT_TRUE(logged_error(log, 8, 0));
    }));
}

// A ground station never heard (SYSID_MYGCS names another) starts no failsafe.
TEST(FailsafeFlight, GroundStationNeverHeardStartsNothing)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.peer_heartbeats = false;
        f.start(true);
        f.board.set_params({{"FS_GCS_ENABLE", 1}, {"FS_OPTIONS", 0}, {"SYSID_MYGCS", 200}});
        hover_in(f, Mode::Number::LOITER);
        f.board.run(8 * SECOND);
        EXPECT_FALSE(raviri.failsafe.gcs);
        EXPECT_EQ(mode_now(), Mode::Number::LOITER);
    }));
}

// The world's pack on three cells sags to 10.4 V in a Loiter hover: after BATT_LOW_TIMER
// (10 s) "Battery 1 is low 10.40V used ... mAh", "Battery Failsafe", RTL for the battery
// (reason 4), ERR 6/1; at 9.9 V, below BATT_CRT_VOLT, critical and Land.
TEST(FailsafeFlight, BatteryLowReturnsAndCriticalLands)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), {{"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), three_cell_pack(with_card()));
        f.start(true);
        f.board.set_params(BATTERY_PARAMS);
        f.board.set_params({{"BATT_CRT_VOLT", 10.0f}, {"BATT_FS_CRT_ACT", 1}});
        hover_in(f, Mode::Number::LOITER);
        const size_t before = texts_count(f);
        const uint64_t sag_us = f.board.now();
        ASSERT_TRUE(hold_pack_at(f, 10.4, [&] { return heard_from(f, before, "Battery Failsafe"); }, 15 * SECOND));
        EXPECT_NEAR(double(f.board.now() - sag_us) / SECOND, 10.5, 1.0);
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::BATTERY_LOW);
        float volts = 0;
        float mah = 0;
        bool announced = false;
        for (const std::string &t : texts_from(f, before)) {
            announced = announced || sscanf(t.c_str(), "Battery 1 is low %fV used %f mAh", &volts, &mah) == 2;
        }
        ASSERT_TRUE(announced);
        EXPECT_NEAR(volts, 10.40f, 0.05f);
        EXPECT_NEAR(mah, float(f.world().battery().consumed_mah()), 50.0f);

        // Lower still, below BATT_CRT_VOLT: critical, and the higher-ranked Land.
        const size_t low = texts_count(f);
        ASSERT_TRUE(hold_pack_at(f, 9.9, [&] { return mode_now() == Mode::Number::LAND; }, 15 * SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::BATTERY_LOW);
        f.board.run(200 * MS);
        bool critical = false;
        for (const std::string &t : texts_from(f, low)) {
            critical = critical || sscanf(t.c_str(), "Battery 1 is critical %fV used %f mAh", &volts, &mah) == 2;
        }
        EXPECT_TRUE(critical);
        EXPECT_NEAR(volts, 9.9f, 0.05f);

        const logreader::Log log = card_log(f);
        EXPECT_TRUE(logged_error(log, 6, 1));
    }));
}

// A low pack on the ground (armed, landed) disarms instead: Method 7.
TEST(FailsafeFlight, BatteryLowLandedDisarms)
{
    TempDir dir;
    store_params(dir.path(), {{"BATT_MONITOR", 4}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), three_cell_pack());
        f.start(true);
        f.board.set_params(BATTERY_PARAMS);
        f.board.set_params({{"BATT_LOW_TIMER", 2}});
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        const size_t before = texts_count(f);
        f.board.world.faults().battery_sag_v = f.world().battery().voltage() - 10.3;
        arm_forced(f);
        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 6 * SECOND));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::BATTERY_FAILSAFE);
        f.board.run(200 * MS);
        EXPECT_TRUE(heard_from(f, before, "Battery Failsafe - Disarming"));
        EXPECT_EQ(mode_now(), Mode::Number::ALT_HOLD);
    }));
}

// The main loop stalls for 2.5 s in an AltHold hover (the board's watchdog off,
// BRD_OPTIONS 0): 2 s in, in one timer tick, the outputs go to their minimum and the motors
// are disarmed, ERR 19/1; the loop running again logs 19/0. Nothing re-arms them: the
// vehicle falls.
TEST(FailsafeFlight, LockedUpMainLoopStopsTheMotors)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), {{"BRD_OPTIONS", 0}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        hover_in(f, Mode::Number::ALT_HOLD, 3.0);
        bool stalled = false;
        main_thread_hook.pending = [&] {
            stalled = true;
            for (int i = 0; i < 2500; i++) {
                hal.scheduler->delay_microseconds(1000);
            }
            stalled = false;
        };
        ASSERT_TRUE(f.board.run_until([&] { return stalled; }, SECOND));
        const uint64_t stall_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 3 * SECOND));
        EXPECT_NEAR(double(f.board.now() - stall_us) / SECOND, 2.0, 0.02);
        EXPECT_TRUE(stalled);
        // Every output at the bottom of its range (the motors' minimum, 1000 us).
        for (uint8_t ch = 0; ch < 4; ch++) {
            EXPECT_LE(hal.rcout->read(ch), 1000) << int(ch);
        }
        ASSERT_TRUE(f.board.run_until([&] { return !stalled; }, SECOND));
        f.board.run(SECOND);
        EXPECT_FALSE(raviri.motors->armed());

        const logreader::Log log = card_log(f);
        const std::vector<const logreader::Record *> errs = logreader::records_named(log, "ERR");
        std::vector<uint64_t> lockup_codes;
        for (const logreader::Record *r : errs) {
            if ((*r)["Subsys"].u == 19) {
                lockup_codes.push_back((*r)["ECode"].u);
            }
        }
        EXPECT_EQ(lockup_codes, (std::vector<uint64_t>{1, 0}));
    }));
}

}  // namespace

namespace {

// The compass turned round on its mount: the estimator starts on a heading 180 degrees out,
// and without the yaw estimator's resets (EK3_GSF_USE_MASK 0) nothing mends it in flight.
void boot_with_compass_turned_round(Flight &f)
{
    for (double &turn : f.board.world.faults().compass_yaw_error_rad) {
        turn = M_PI;
    }
    f.start(true);
    f.board.set_params({{"EK3_GSF_USE_MASK", 0}});
}

void mend_compass(Flight &f)
{
    for (double &turn : f.board.world.faults().compass_yaw_error_rad) {
        turn = 0;
    }
    f.board.set_params({{"EK3_GSF_USE_MASK", 3}});
}

// The compass error in Loiter: the vehicle circles off, and after ten failing variance
// checks (1 s at 10 Hz) "EKF variance" and, with FS_EKF_ACTION 2, AltHold for the estimator
// (reason 6) with "EKF Failsafe: changed to ALT_HOLD Mode"; ERR 16/2, 17/1. The compass
// mended, the count falls back to zero: "EKF Failsafe Cleared", ERR 16/0, 17/0.
TEST(FailsafeFlight, CompassErrorInLoiterStartsTheEstimatorFailsafe)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        boot_with_compass_turned_round(f);
        f.board.set_params({{"FS_EKF_ACTION", 2}});
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(8.0));
        const size_t before = texts_count(f);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        uint64_t first_fail_us = 0;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                if (first_fail_us == 0 && raviri.ekf_check_state.fail_count > 0) {
                    first_fail_us = f.board.now();
                }
                return raviri.failsafe.ekf;
            },
            30 * SECOND));
        EXPECT_GE(double(f.board.now() - first_fail_us) / SECOND, 0.9);
        f.board.run(200 * MS);
        EXPECT_EQ(mode_now(), Mode::Number::ALT_HOLD);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::EKF_BAD);
        EXPECT_TRUE(heard_from(f, before, "EKF variance"));
        EXPECT_TRUE(heard_from(f, before, "EKF Failsafe: changed to ALT_HOLD Mode"));
        EXPECT_FALSE(raviri.position_ok());

        mend_compass(f);
        ASSERT_TRUE(f.board.run_until([] { return !raviri.failsafe.ekf; }, 20 * SECOND));
        EXPECT_EQ(raviri.ekf_check_state.fail_count, 0);
        f.board.run(200 * MS);
        EXPECT_TRUE(heard_from(f, before, "EKF Failsafe Cleared"));
        EXPECT_EQ(mode_now(), Mode::Number::ALT_HOLD);

        const logreader::Log log = card_log(f);
        for (const auto &err : {std::pair<int, int>{16, 2}, {17, 1}, {16, 0}, {17, 0}}) {
            EXPECT_TRUE(logged_error(log, uint64_t(err.first), uint64_t(err.second))) << err.first << "/" << err.second;
        }
    }));
}

// In Stabilize, which needs no position, the same failing estimate only raises the flag.
TEST(FailsafeFlight, CompassErrorInStabilizeOnlyFlags)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_with_compass_turned_round(f);
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(8.0));
        const size_t before = texts_count(f);
        // Flown forward, the estimate's velocity disagrees with the GPS.
        f.sticks(0, -0.3, 0.52, 0);
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.ekf; }, 20 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);
        EXPECT_EQ(mode_now(), Mode::Number::STABILIZE);
        EXPECT_TRUE(heard_from(f, before, "EKF variance"));
        EXPECT_FALSE(heard_from(f, before, "EKF Failsafe: changed to STABILIZE Mode"));
        EXPECT_TRUE(raviri.motors->armed());
    }));
}

}  // namespace

namespace {

// A 50 m GPS glitch in a Loiter hover: "GPS Glitch or Compass error", ERR 11/2; the GPS
// back: "Glitch cleared", ERR 11/0.
TEST(FailsafeFlight, GpsGlitchIsAnnouncedAndCleared)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        hover_in(f, Mode::Number::LOITER);
        const size_t before = texts_count(f);
        f.board.world.faults().gps_glitch_ned = {50.0, 0.0, 0.0};
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.gps_glitch_active; }, 5 * SECOND));
        f.board.run(200 * MS);
        EXPECT_TRUE(heard_from(f, before, "GPS Glitch or Compass error"));
        f.board.world.faults().gps_glitch_ned = {};
        ASSERT_TRUE(f.board.run_until([] { return !raviri.ap.gps_glitch_active; }, 20 * SECOND));
        f.board.run(200 * MS);
        EXPECT_TRUE(heard_from(f, before, "Glitch cleared"));
        EXPECT_TRUE(raviri.motors->armed());

        const logreader::Log log = card_log(f);
        EXPECT_TRUE(logged_error(log, 11, 2));
        EXPECT_TRUE(logged_error(log, 11, 0));
    }));
}

// RTL above the terrain the rangefinder measures loses its rangefinder on the way home:
// terrain data missing for more than 5 s gives "Failsafe: Terrain data missing", ERR 23/1, and RTL
// starts again above home.
TEST(FailsafeFlight, TerrainDataMissingRestartsTheReturn)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    std::map<std::string, float> params = {{"RTL_ALT_TYPE", 1}, {"RTL_ALT", 500}};
    params.insert(DOWNWARD_RANGEFINDER_PARAMS.begin(), DOWNWARD_RANGEFINDER_PARAMS.end());
    store_params(dir.path(), params);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        DownwardTfmini sensor;
        f.start(true);
        hover_in(f, Mode::Number::LOITER, 5.0);
        f.sticks(0, -1, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.world().state().position_ned.x > 40.0; }, 20 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_rtl.state() == ModeRTL::SubMode::ReturnLeg; },
                                      10 * SECOND));
        ASSERT_EQ(raviri.mode_rtl.return_target().get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
        const size_t before = texts_count(f);
        // Nothing in the rangefinder's ray any more.
        sensor.model.set_range_source([] { return INFINITY; });
        const uint64_t lost_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.terrain; }, 10 * SECOND));
        // The rangefinder counts as lost after its own time-out, then 5 s pass.
        EXPECT_NEAR(double(f.board.now() - lost_us) / SECOND, 6.0, 0.8);
        f.board.run(500 * MS);
        EXPECT_TRUE(heard_from(f, before, "Failsafe: Terrain data missing"));
        EXPECT_TRUE(heard_from(f, before, "Restarting RTL - Terrain data missing"));
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_EQ(raviri.mode_rtl.return_target().get_alt_frame(), Location::AltFrame::ABOVE_HOME);

        const logreader::Log log = card_log(f);
        EXPECT_TRUE(logged_error(log, 23, 1));
    }));
}

// A circular fence of 50 m (FENCE_TYPE 2) switched on in a Loiter hover out beyond it:
// "Fence Breached" and ERR 9/2; 5 m beyond it RTL (FENCE_ACTION 1), more than 100 m beyond
// it Land; either for the breach (reason 10).
TEST(FailsafeFlight, FenceBreachReturnsOrLandsFarOut)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    struct Row {
        double out_m;
        Mode::Number mode;
    };
    for (const Row &row : {Row{55.0, Mode::Number::RTL}, Row{160.0, Mode::Number::LAND}}) {
        SCOPED_TRACE(std::to_string(row.out_m) + " m out");
        TempDir dir;
        store_params(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path(), with_card());
            f.start(true);
            f.board.set_params({{"FENCE_TYPE", 2}, {"FENCE_RADIUS", 50}});
            hover_in(f, Mode::Number::LOITER);
            f.sticks(0, -1, 0.5, 0);
            ASSERT_TRUE(f.board.run_until([&] { return f.world().state().position_ned.x > row.out_m - 3.0; },
                                          40 * SECOND));
            f.sticks(0, 0, 0.5, 0);
            ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.5; }, 10 * SECOND));
            const size_t before = texts_count(f);
            f.board.set_params({{"FENCE_ENABLE", 1}});
            ASSERT_TRUE(f.board.run_until([] { return raviri.fence.get_breaches() != 0; }, 2 * SECOND));
            f.board.run(300 * MS);
            EXPECT_TRUE(heard_from(f, before, "Fence Breached"));
            EXPECT_EQ(mode_now(), row.mode);
            EXPECT_EQ(raviri.control_mode_reason, ModeReason::FENCE_BREACH);

            const logreader::Log log = card_log(f);
            EXPECT_TRUE(logged_error(log, 9, 2));
        }));
    }
}

}  // namespace

namespace {

// With FS_EKF_ACTION 1 the same compass error lands.
TEST(FailsafeFlight, CompassErrorInLoiterLands)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        boot_with_compass_turned_round(f);
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(8.0));
        const size_t before = texts_count(f);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.ekf; }, 30 * SECOND));
        f.board.run(200 * MS);
        EXPECT_EQ(mode_now(), Mode::Number::LAND);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::EKF_BAD);
        EXPECT_TRUE(heard_from(f, before, "EKF Failsafe: changed to LAND Mode"));
    }));
}

}  // namespace

