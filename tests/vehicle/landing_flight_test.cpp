// Landing and takeoff on the host board against the world's truth: the land detector's
// events and the automatic disarm after an AltHold descent, its timing on the ground with
// and without air mode, the pilot takeoff of the height-holding modes with its throttle
// ramp and its height, disarming on landing, and the autonomous takeoff of the mission
// modes flown by a test mode.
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

constexpr uint64_t EV_LAND_COMPLETE_MAYBE = 17;
constexpr uint64_t EV_LAND_COMPLETE = 18;
constexpr uint64_t EV_NOT_LANDED = 28;

double seconds(uint64_t us)
{
    return double(us) * 1e-6;
}

// AltHold down to the ground: landing is likely after 80 passes of the conditions and
// complete after 400 (1 s at 400 Hz), and DISARM_DELAY's 10 s after the motors are at
// ground idle they disarm.
TEST(LandDetector, AltHoldDescentLandsAndDisarmsAfterTheDelay)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        arm_forced(f);
        // Armed on the ground the estimator is told to expect the takeoff's ground effect,
        // until the vehicle is well clear of the ground.
        f.board.run(SECOND);
        EXPECT_TRUE(raviri.ahrs.get_takeoff_expected());
        ASSERT_TRUE(f.take_off_to(6.0));
        EXPECT_FALSE(raviri.ap.land_complete);
        EXPECT_FALSE(raviri.ahrs.get_takeoff_expected());
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(2 * SECOND);

        f.sticks(0, 0, 0, 0);
        ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete); }, 10 * SECOND));
        EXPECT_LT(f.height_m(), 0.3);
        // The delay counts from the motors' spooling down to ground idle.
        ASSERT_TRUE(f.board.run_until(
            [] { return raviri.motors->get_spool_state() == NV_Motors::SpoolState::GROUND_IDLE; }, SECOND));
        const uint64_t idle_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 15 * SECOND));
        EXPECT_NEAR(seconds(f.board.now() - idle_us), 10.0, 0.15);
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::DISARM_DELAY);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        const std::vector<uint64_t> lift_off = event_times(log, EV_NOT_LANDED);
        const std::vector<uint64_t> maybe = event_times(log, EV_LAND_COMPLETE_MAYBE);
        const std::vector<uint64_t> landed = event_times(log, EV_LAND_COMPLETE);
        ASSERT_EQ(lift_off.size(), 1u);
        ASSERT_FALSE(maybe.empty());
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_LT(lift_off[0], maybe.back());
        EXPECT_NEAR(seconds(landed[0] - maybe.back()), 0.8, 0.05);
    }));
}

// Resting on the ground at zero throttle, a vehicle told it flies is landed after
// the detector's time: 1 s, or 3 s in Acro with air mode, likely landed after 0.2 s.
TEST(LandDetector, RestingVehicleIsLandedAfterTheTriggerTime)
{
    struct Row {
        const char *name;
        SwitchPosition position;
        Mode::Number mode;
        float acro_options;
        double landed_s;
    };
    const Row rows[] = {
        {"Stabilize", STABILIZE_POS, Mode::Number::STABILIZE, 0, 1.0},
        {"Acro with air mode", ACRO_POS, Mode::Number::ACRO, 1, 3.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            f.board.set_params({{"ACRO_OPTIONS", row.acro_options}});
            ASSERT_TRUE(f.switch_to(row.position, row.mode));
            arm_forced(f);
            f.board.run(3 * SECOND);
            ASSERT_TRUE(raviri.ap.land_complete);
            uint64_t cleared_us = 0;
            f.board.in_loop([&] {
                raviri.set_land_complete(false);
                raviri.set_land_complete_maybe(false);
                cleared_us = f.board.now();
            });
            ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete_maybe); }, 5 * SECOND));
            EXPECT_NEAR(seconds(f.board.now() - cleared_us), 0.2, 0.03);
            EXPECT_FALSE(raviri.ap.land_complete);
            ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete); }, 5 * SECOND));
            EXPECT_NEAR(seconds(f.board.now() - cleared_us), row.landed_s, 0.03);
        }));
    }
}

// The pilot takeoff of each height-holding mode: the throttle climbs by 1/800 per pass
// until the vehicle lifts, the takeoff ends once its target is 199.8 cm above the start
// and the vehicle holds 2 m up. With PILOT_THR_BHV 4 a landing in Loiter disarms at once.
TEST(PilotTakeoff, RampsTheThrottleAndEndsAtItsHeight)
{
    struct Row {
        const char *name;
        Mode::Number mode;
        bool land_and_disarm;
    };
    const Row rows[] = {
        {"AltHold", Mode::Number::ALT_HOLD, false},
        {"Loiter", Mode::Number::LOITER, true},
        {"PosHold", Mode::Number::POSHOLD, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            f.board.set_params({{"PILOT_TKOFF_ALT", 200}, {"PILOT_THR_BHV", 4}});
            ASSERT_TRUE(enter(f, row.mode));
            arm_forced(f);
            f.board.run(3 * SECOND);
            const double ground_m = f.height_m();

            f.sticks(0, 0, 0.7, 0);
            ASSERT_TRUE(f.board.run_until([] { return Mode::takeoff.running(); }, 3 * SECOND));
            const float start_cm = Mode::takeoff.start_alt_cm();
            f.sticks(0, 0, 0.5, 0);
            const float throttle_before = raviri.attitude_control->get_throttle_in();
            f.board.run(100 * MS);
            ASSERT_TRUE(raviri.ap.land_complete);
            // 40 passes of 1/800.
            EXPECT_NEAR(double(raviri.attitude_control->get_throttle_in() - throttle_before), 0.05, 0.004);

            ASSERT_TRUE(f.board.run_until([] { return !Mode::takeoff.running(); }, 10 * SECOND));
            const float risen_cm = raviri.pos_control->get_pos_target_cm().z - start_cm;
            EXPECT_GT(risen_cm, 199.8f);
            EXPECT_LT(risen_cm, 201.0f);
            EXPECT_FALSE(raviri.ap.land_complete);
            f.board.run(4 * SECOND);
            EXPECT_NEAR(f.height_m() - ground_m, 2.0, 0.3);
            EXPECT_FALSE(flow_of_control_raised());

            if (row.land_and_disarm) {
                f.sticks(0, 0, 0, 0);
                ASSERT_TRUE(f.board.run_until([] { return bool(raviri.ap.land_complete); }, 10 * SECOND));
                EXPECT_FALSE(raviri.motors->armed());
                EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
            }
            EXPECT_FALSE(f.world().crash().crashed());
        }));
    }
}

// The autonomous takeoff with WP_NAVALT_MIN 2 m in a crosswind: the horizontal target
// follows the vehicle until 2 m, and the takeoff completes near its height once the
// target has nearly stopped climbing, holding that position from there.
TEST(AutoTakeoff, HoldsNoPositionBelowTheNavigationAltitudeAndCompletes)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"WP_NAVALT_MIN", 2}});
        f.world().set_wind(sim::world::WindSettings::from(4.0, 90.0));
        ASSERT_TRUE(enter(f, Mode::Number::GUIDED));
        arm_forced(f);
        f.board.run(3 * SECOND);
        const double ground_m = f.height_m();
        f.board.in_loop([&] { ASSERT_TRUE(raviri.flightmode->do_user_takeoff(500.0f, true)); });

        bool followed_below = true;
        bool completed_early = false;
        bool holding = false;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                const Vector3f target = raviri.pos_control->get_pos_target_cm();
                const Vector2f target_xy(target.x, target.y);
                const double height = f.height_m() - ground_m;
                if (!raviri.ap.land_complete && height > 0.2 && height < 1.8) {
                    followed_below &= (target_xy - raviri.inertial_nav.get_position_xy_cm()).length() < 5.0f;
                }
                holding |= height > 2.3;
                completed_early |= Mode::auto_takeoff.complete && height < 4.0;
                return Mode::auto_takeoff.complete;
            },
            20 * SECOND));
        EXPECT_TRUE(followed_below);
        EXPECT_TRUE(holding);
        EXPECT_FALSE(completed_early);
        EXPECT_NEAR(f.height_m() - ground_m, 5.0, 0.5);
        Vector3f completion;
        EXPECT_TRUE(Mode::auto_takeoff.get_position(completion));
        // From there the position is held against the wind.
        f.board.run(3 * SECOND);
        EXPECT_LT((raviri.inertial_nav.get_position_xy_cm() - Vector2f(completion.x, completion.y)).length(), 50.0f);
        EXPECT_FALSE(flow_of_control_raised());
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

}  // namespace
