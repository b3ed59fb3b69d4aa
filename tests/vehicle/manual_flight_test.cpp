// The modes the pilot flies by hand, flown on the host board against the world's truth:
// Stabilize's lean angles and yaw rate, Acro's body rates with each trainer, AltHold's
// height hold, climb and sink with the hover throttle it learns, Drift's turns and brake,
// the refusals of a change while armed, and the modes' fixed answers.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/internal_error/internal_error.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Spool = NV_Motors::SpoolState;

// The largest of `value` over `us` of flight.
double peak_over(Flight &f, uint64_t us, const std::function<double()> &value)
{
    double peak = -INFINITY;
    for (uint64_t t = 0; t < us; t += 10 * MS) {
        f.board.run(10 * MS);
        peak = fmax(peak, value());
    }
    return peak;
}

TEST(ManualFlight, StabilizeIdlesOnTheGroundTakesOffLeansToTheAngleLimitAndYawsAtThePilotRate)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        // Armed at zero throttle, past the arming delay: ground idle, no throttle, the yaw
        // target on the vehicle.
        f.board.run(3 * SECOND);
        EXPECT_EQ(raviri.motors->get_spool_state(), Spool::GROUND_IDLE);
        EXPECT_FLOAT_EQ(raviri.attitude_control->get_throttle_in(), 0.0f);
        EXPECT_TRUE(raviri.ap.land_complete);
        EXPECT_TRUE(f.world().on_ground());

        ASSERT_TRUE(f.take_off_to(8.0));
        EXPECT_FALSE(raviri.ap.land_complete);
        f.board.run(2 * SECOND);
        EXPECT_NEAR(f.attitude().roll_deg, 0.0, 2.0);
        EXPECT_NEAR(f.attitude().pitch_deg, 0.0, 2.0);

        // Full right roll holds the 30 degree limit of ANGLE_MAX.
        f.sticks(1, 0, 0.5, 0);
        f.board.run(1500 * MS);
        EXPECT_NEAR(f.attitude().roll_deg, 30.0, 2.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        EXPECT_NEAR(f.attitude().roll_deg, 0.0, 2.0);

        // Full forward pitch: nose down by the same limit.
        f.sticks(0, -1, 0.5, 0);
        f.board.run(1500 * MS);
        EXPECT_NEAR(f.attitude().pitch_deg, -30.0, 2.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(2 * SECOND);

        // Full right yaw turns at PILOT_Y_RATE, once the heading has caught up with its
        // target after the spin-up.
        f.sticks(0, 0, 0.5, 1);
        f.board.run(3 * SECOND);
        double mean_rate = 0;
        for (int i = 0; i < 200; i++) {
            f.board.run(10 * MS);
            mean_rate += f.rates_dps().yaw_dps / 200;
        }
        EXPECT_NEAR(mean_rate, 202.5, 8.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(4 * SECOND);
        EXPECT_NEAR(f.rates_dps().yaw_dps, 0.0, 5.0);
        EXPECT_GT(f.height_m(), 3.0);
        EXPECT_FALSE(f.world().crash().crashed());
        // The takeoff cleared the landed state before the throttle for flight.
        EXPECT_EQ(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
    }));
}

// Acro flies body rates: a full stick turns at ACRO_RP_RATE. Without the trainer a lean
// stays when the stick is released; the levelling trainer rights it; the limiting trainer
// also keeps the lean within ANGLE_MAX while the stick is held.
TEST(ManualFlight, AcroRatesWithEachTrainer)
{
    struct Row {
        int trainer;
        bool levels;  // a lean rights itself with the stick released
        bool limits;  // a held stick stops short of rolling over
    };
    const Row rows[] = {{0, false, false}, {1, true, false}, {2, true, true}};
    // Roll rate (deg/s) over the middle of a roll, and the angle turned.
    for (const Row &row : rows) {
        SCOPED_TRACE("ACRO_TRAINER " + std::to_string(row.trainer));
        TempDir dir;
        store_params(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            f.board.set_params({{"ACRO_TRAINER", float(row.trainer)}});
            f.arm();
            ASSERT_TRUE(f.take_off_to(30.0));
            f.board.run(SECOND);
            ASSERT_TRUE(f.switch_to(ACRO_POS, Mode::Number::ACRO));
            f.board.run(500 * MS);

            if (!row.limits) {
                // A whole roll at full stick, at 360 deg/s through its middle.
                double turned = 0;
                double middle_deg = 0;
                int middle_steps = 0;
                f.sticks(1, 0, 0.5, 0);
                for (int step = 0; turned < 290 && step < 200; step++) {
                    f.board.run(10 * MS);
                    const double rate = f.rates_dps().roll_dps;
                    turned += rate * 0.01;
                    if (turned > 90 && turned < 250) {
                        middle_deg += rate * 0.01;
                        middle_steps++;
                    }
                }
                f.sticks(0, 0, 0.5, 0);
                ASSERT_GT(middle_steps, 0);
                EXPECT_NEAR(middle_deg / (middle_steps * 0.01), 360.0, 30.0);
                f.board.run(1500 * MS);
                EXPECT_NEAR(f.attitude().roll_deg, 0.0, 15.0);
                EXPECT_NEAR(f.rates_dps().roll_dps, 0.0, 10.0);
            } else {
                // Held at full stick the lean stops where the pull back towards ANGLE_MAX
                // meets the pilot's rate, short of rolling over.
                f.sticks(1, 0, 0.5, 0);
                const double peak_roll = peak_over(f, 2 * SECOND, [&] { return f.attitude().roll_deg; });
                EXPECT_GT(peak_roll, 30.0);
                EXPECT_LT(peak_roll, 90.0);
                EXPECT_NEAR(f.rates_dps().roll_dps, 0.0, 10.0);
            }

            // A short push leans the vehicle; released, it levels only with a trainer.
            f.sticks(0, 0, 0.5, 0);
            f.board.run(SECOND);
            f.sticks(0.4, 0, 0.5, 0);
            f.board.run(150 * MS);
            f.sticks(0, 0, 0.5, 0);
            f.board.run(300 * MS);
            const double lean = f.attitude().roll_deg;
            EXPECT_GT(lean, 8.0);
            f.board.run(2500 * MS);
            if (row.levels) {
                EXPECT_LT(fabs(f.attitude().roll_deg), lean * 0.4);
            } else {
                EXPECT_NEAR(f.attitude().roll_deg, lean, 4.0);
            }
            ASSERT_TRUE(f.switch_to(STABILIZE_POS, Mode::Number::STABILIZE));
            f.board.run(2 * SECOND);
            EXPECT_FALSE(f.world().crash().crashed());
        }));
    }
}

// AltHold entered in the air holds its height at mid-stick, climbs and sinks at
// PILOT_SPEED_UP, and learns the throttle the world hovers at from a wrong start.
TEST(ManualFlight, AltHoldHoldsClimbsSinksAndLearnsTheHoverThrottle)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;
        Flight f(dir.path(), options);
        f.start(true);
        f.board.set_params({{"MOT_THST_HOVER", 0.35f}});
        f.arm();
        ASSERT_TRUE(f.take_off_to(10.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(2 * SECOND);
        const double held = f.height_m();
        // Learning waits for the climb the controller asks for to have died away.
        f.board.run(30 * SECOND);
        EXPECT_NEAR(f.height_m(), held, 0.5);

        // The throttle the world hovers at, and the learned one.
        double hover_throttle = 0;
        for (int i = 0; i < 100; i++) {
            f.board.run(10 * MS);
            hover_throttle += double(raviri.motors->get_throttle()) / 100;
        }
        EXPECT_NEAR(f.climb_mps(), 0.0, 0.2);
        EXPECT_NEAR(double(raviri.motors->get_throttle_hover()), hover_throttle, 0.03);
        mavlink_param_value_t stored{};
        ASSERT_TRUE(f.board.read_param("MOT_THST_HOVER", stored));
        EXPECT_NEAR(double(stored.param_value), hover_throttle, 0.03);

        const uint64_t before_climb_us = f.board.now();
        const double before_climb = f.height_m();
        f.sticks(0, 0, 1.0, 0);
        f.board.run(2 * SECOND);
        EXPECT_NEAR(f.climb_mps(), 2.5, 0.3);
        f.sticks(0, 0, 0.0, 0);
        f.board.run(3 * SECOND);
        EXPECT_NEAR(f.climb_mps(), -2.5, 0.3);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        const double stopped = f.height_m();
        f.board.run(3 * SECOND);
        EXPECT_NEAR(f.height_m(), stopped, 0.5);
        EXPECT_FALSE(f.world().crash().crashed());
        const uint64_t end_us = f.board.now();
        const double end_height = f.height_m();
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        // The last CTUN record (10 Hz) before a time.
        auto ctun_at = [&](uint64_t time_us) {
            const logreader::Record *found = nullptr;
            for (const logreader::Record &r : log.records) {
                if (r.name == "CTUN" && r["TimeUS"].u <= time_us) {
                    found = &r;
                }
            }
            return found;
        };
        const logreader::Record *a = ctun_at(before_climb_us);
        const logreader::Record *b = ctun_at(end_us);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NEAR((*b)["ThH"].d, hover_throttle, 0.03);
        // The barometer and the estimate follow the height change (the world's barometer
        // drifts as the board warms, so their level is its own).
        const double truth_change = end_height - before_climb;
        EXPECT_NEAR(double((*b)["BAlt"].i - (*a)["BAlt"].i) * 0.01, truth_change, 0.6);
        EXPECT_NEAR((*b)["Alt"].d - (*a)["Alt"].d, truth_change, 0.5);
        EXPECT_NEAR((*b)["DAlt"].d, (*b)["Alt"].d, 0.5);
        EXPECT_NEAR(double((*b)["CRt"].i), 0.0, 30.0);
    }));
}

// Drift: the roll stick turns the vehicle, a released pitch stick brakes it.
TEST(ManualFlight, DriftTurnsWithRollAndBrakes)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        ASSERT_TRUE(f.take_off_to(15.0));
        f.board.run(SECOND);
        ASSERT_TRUE(f.switch_to(DRIFT_POS, Mode::Number::DRIFT));
        f.board.run(SECOND);
        f.sticks(0.5, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        EXPECT_GT(f.rates_dps().yaw_dps, 40.0);
        f.sticks(-0.5, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        EXPECT_LT(f.rates_dps().yaw_dps, -40.0);

        f.sticks(0, -1, 0.5, 0);
        f.board.run(3 * SECOND);
        const double fast = f.ground_speed_mps();
        EXPECT_GT(fast, 4.0);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(4 * SECOND);
        EXPECT_LT(f.ground_speed_mps(), fast * 0.3);
        EXPECT_FLOAT_EQ(raviri.mode_drift.get_brake_gain(), 8.0f);
        EXPECT_GT(f.height_m(), 5.0);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// Changes refused while armed, each with its text; the mode stays.
TEST(ManualFlight, ArmedModeChangeRefusals)
{
    struct Row {
        const char *name;
        bool gps_lost;
        bool wait_for_height;
        SwitchPosition first;
        Mode::Number first_mode;
        double throttle;
        SwitchPosition then;
        const char *text;
    };
    const Row rows[] = {
        {"landed in AltHold, throttle up", false, true, ALTHOLD_POS, Mode::Number::ALT_HOLD, 0.8, STABILIZE_POS,
         "Mode change to STABILIZE failed: throttle too high"},
        {"Drift without GPS", true, true, STABILIZE_POS, Mode::Number::STABILIZE, 0.0, DRIFT_POS,
         "Mode change to DRIFT failed: requires position"},
        {"AltHold before the estimator's height", false, false, STABILIZE_POS, Mode::Number::STABILIZE, 0.0,
         ALTHOLD_POS, "Mode change to ALT_HOLD failed: need alt estimate"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        store_params(dir.path());
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.board.world.faults().gps_lost = row.gps_lost;
            f.boot();
            if (row.wait_for_height) {
                ASSERT_TRUE(f.board.run_until([&] { return raviri.ekf_alt_ok(); }, 30 * SECOND));
            } else {
                ASSERT_FALSE(raviri.ekf_alt_ok());
            }
            ASSERT_TRUE(f.switch_to(row.first, row.first_mode));
            if (row.wait_for_height) {
                f.arm();
                f.sticks(0, 0, row.throttle, 0);
                f.board.run(500 * MS);
                f.tx().set_channel(5, MODE_SWITCH_US[row.then]);
            } else {
                // Too early for the pre-arm checks: armed without them as soon as the
                // estimator runs, as the ground station can, and in the same pass (its
                // height follows within a second) the switch's mode asked for.
                bool armed = false;
                bool alt_ok = true;
                for (int attempt = 0; attempt < 100 && !armed; attempt++) {
                    f.board.in_loop([&] {
                        armed = raviri.arming.arm(NV_Arming::Method::MAVLINK, false);
                        alt_ok = raviri.ekf_alt_ok();
                        if (armed) {
                            raviri.set_mode(Mode::Number::ALT_HOLD, ModeReason::RC_SWITCH);
                        }
                    });
                    f.board.run(100 * MS);
                }
                ASSERT_TRUE(armed) << all_heard(f.board.gcs);
                ASSERT_FALSE(alt_ok);
            }
            EXPECT_TRUE(f.board.run_until([&] { return heard(f.board.gcs, row.text); }, SECOND));
            EXPECT_EQ(raviri.flightmode->mode_number(), row.first_mode);
        }));
    }
}

// The fixed answers of each mode; later modes add their rows.
TEST(ModeTable, FixedAnswers)
{
    struct Row {
        Mode::Number number;
        const char *name;
        const char *name4;
        bool gps, manual_throttle, arming, autopilot, user_takeoff, navigating_takeoff, save_trim, autotune, flip,
            terrain_failsafe;
        bool guided = false;
    };
    const Row rows[] = {
        {Mode::Number::STABILIZE, "STABILIZE", "STAB", false, true, true, false, false, false, true, true, true, false},
        {Mode::Number::ACRO, "ACRO", "ACRO", false, true, true, false, false, false, true, false, true, false},
        {Mode::Number::ALT_HOLD, "ALT_HOLD", "ALTH", false, false, true, false, true, false, false, true, true, false},
        {Mode::Number::LOITER, "LOITER", "LOIT", true, false, true, false, true, true, false, true, false, false},
        {Mode::Number::RTL, "RTL", "RTL ", true, false, false, true, false, false, false, false, false, true},
        {Mode::Number::DRIFT, "DRIFT", "DRIF", true, false, true, false, false, false, false, false, false, false},
        {Mode::Number::FLIP, "FLIP", "FLIP", false, false, false, false, false, false, false, false, false, false},
        {Mode::Number::AUTOTUNE, "AUTOTUNE", "ATUN", false, false, false, false, false, false, false, false, false,
         false},
        {Mode::Number::POSHOLD, "POSHOLD", "PHLD", true, false, true, false, true, true, false, true, false, false},
        {Mode::Number::BRAKE, "BRAKE", "BRAK", true, false, false, false, false, false, false, false, false, false},
        {Mode::Number::THROW, "THROW", "THRW", true, false, true, false, false, false, false, false, false, false},
        {Mode::Number::SMARTRTL, "SMARTRTL", "SRTL", true, false, false, true, false, false, false, false, false, true},
        {Mode::Number::LAND, "LAND", "LAND", false, false, false, true, false, false, false, false, false, false},
        {Mode::Number::CIRCLE, "CIRCLE", "CIRC", true, false, false, true, false, false, false, false, false, false},
        {Mode::Number::FLOWHOLD, "FLOWHOLD", "FHLD", false, false, true, false, true, false, false, false, true, false},
        {Mode::Number::GUIDED, "GUIDED", "GUID", true, false, true, true, true, true, false, false, false, true, true},
        {Mode::Number::GUIDED_NOGPS, "GUIDED_NOGPS", "GNGP", false, false, true, true, true, true, false, false, false,
         true, true},
        {Mode::Number::FOLLOW, "FOLLOW", "FOLL", true, false, false, true, true, true, false, false, false, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Mode *mode = raviri.mode_from_mode_num(row.number);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->mode_number(), row.number);
        EXPECT_STREQ(mode->name(), row.name);
        EXPECT_STREQ(mode->name4(), row.name4);
        EXPECT_EQ(mode->requires_GPS(), row.gps);
        EXPECT_EQ(mode->has_manual_throttle(), row.manual_throttle);
        EXPECT_EQ(mode->allows_arming(NV_Arming::Method::MAVLINK), row.arming);
        EXPECT_EQ(mode->is_autopilot(), row.autopilot);
        EXPECT_EQ(mode->has_user_takeoff(false), row.user_takeoff);
        EXPECT_EQ(mode->has_user_takeoff(true), row.navigating_takeoff);
        EXPECT_EQ(mode->allows_save_trim(), row.save_trim);
        EXPECT_EQ(mode->allows_autotune(), row.autotune);
        EXPECT_EQ(mode->allows_flip(), row.flip);
        EXPECT_EQ(mode->in_guided_mode(), row.guided);
        EXPECT_EQ(mode->requires_terrain_failsafe(), row.terrain_failsafe);
    }
}

}  // namespace
