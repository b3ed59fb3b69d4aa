// The return modes flown on the host board against the world's truth: RTL from 50 m out
// (the climb before the return, the nose on home, the loiter turning back to the arming
// heading, the landing's two descent speeds and the disarm), RTL_ALT_FINAL's hover, the
// return altitude's cases, the pilot during the landing, and SmartRTL along its path.
#include <gtest/gtest.h>

#include <math.h>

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
using RTLState = ModeRTL::SubMode;

double distance_from_start_m(Flight &f)
{
    const sim::world::Vec3 &p = f.world().state().position_ned;
    return hypot(p.x, p.y);
}

double heading_deg()
{
    return double(raviri.ahrs.yaw_sensor()) * 0.01;
}

double angle_between_deg(double a, double b)
{
    return fabs(remainder(a - b, 360.0));
}

// Takes off in Stabilize, then in Loiter flies `north_m` out with the pitch stick and
// comes down to `height_m` with the throttle stick.
void fly_out(Flight &f, double height_m, double north_m)
{
    ASSERT_TRUE(f.take_off_to(height_m));
    ASSERT_TRUE(enter(f, Mode::Number::LOITER));
    f.board.run(2 * SECOND);
    f.sticks(0, 0, 0.38, 0);
    ASSERT_TRUE(f.board.run_until([&] { return f.height_m() < height_m + 0.2; }, 30 * SECOND));
    f.sticks(0, 0, 0.5, 0);
    if (north_m > 0) {
        f.sticks(0, -1, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return -f.world().state().position_ned.z > 0 &&
                                                   f.world().state().position_ned.x > north_m - 8.0; },
                                      30 * SECOND));
        f.sticks(0, 0, 0.5, 0);
    }
    ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2 && fabs(f.climb_mps()) < 0.2; },
                                  20 * SECOND));
}

// From 50 m out at 5 m: the climb to RTL_ALT comes before the return, the nose points at
// home on the way (WP_YAW_BEHAVIOR 1) and turns back to the arming heading in the 5 s
// loiter; the landing descends at the high speed above LAND_ALT_LOW and at LAND_SPEED
// below it (CTUN's DCRt), then disarms as landed.
TEST(RTLFlight, ClimbsReturnsLoitersLandsAndDisarms)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        f.board.set_params({{"WP_YAW_BEHAVIOR", 1}});
        arm_forced(f);
        const double armed_heading = double(raviri.initial_armed_bearing) * 0.01;
        fly_out(f, 5.0, 50.0);
        const double out_m = distance_from_start_m(f);
        ASSERT_GT(out_m, 45.0);
        ASSERT_NEAR(f.height_m(), 5.0, 1.0);

        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        // Nothing of the way home before the climb.
        double closest_below_climb = out_m;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                if (f.height_m() < 14.0) {
                    closest_below_climb = fmin(closest_below_climb, distance_from_start_m(f));
                }
                return raviri.mode_rtl.state() == RTLState::ReturnLeg;
            },
            20 * SECOND));
        EXPECT_GT(closest_below_climb, out_m - 2.0);

        // The nose on home while returning, once turned round.
        double worst_heading = 0;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                const sim::world::Vec3 &p = f.world().state().position_ned;
                if (hypot(p.x, p.y) > 10.0 && hypot(p.x, p.y) < 35.0) {
                    const double to_home = atan2(-p.y, -p.x) * 180.0 / M_PI;
                    worst_heading = fmax(worst_heading, angle_between_deg(heading_deg(), to_home));
                }
                return raviri.mode_rtl.state() == RTLState::LoiterAtHome;
            },
            40 * SECOND));
        EXPECT_LT(worst_heading, 10.0);
        const uint64_t loiter_us = f.board.now();
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_rtl.state() == RTLState::Landing; }, 20 * SECOND));
        EXPECT_GE(f.board.now() - loiter_us, 5 * SECOND);
        EXPECT_LT(angle_between_deg(heading_deg(), armed_heading), 3.0);
        EXPECT_NEAR(f.height_m(), 15.0, 1.0);

        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 40 * SECOND));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(distance_from_start_m(f), 1.5);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        int high = 0;
        int low = 0;
        for (const logreader::Record *r : logreader::records_named(log, "CTUN")) {
            if (r->operator[]("TimeUS").u < loiter_us + 5 * SECOND) {
                continue;
            }
            const double alt = (*r)["Alt"].d;
            const double desired = double((*r)["DCRt"].i);
            // Below the first 1.5 m, where the descent ramps up to the high speed.
            if (alt > 12.5 && alt < 13.5) {
                high++;
                EXPECT_NEAR(desired, -150.0, 5.0) << alt;
            } else if (alt > 1.0 && alt < 8.0 && raviri.ap.land_complete) {
                low++;
                EXPECT_NEAR(desired, -50.0, 5.0) << alt;
            }
        }
        EXPECT_GT(high, 3);
        EXPECT_GT(low, 20);
    }));
}

// RTL_ALT_FINAL 200: the descent stops 2 m above home and stays there.
TEST(RTLFlight, FinalAltitudeHoldsAboveHome)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"RTL_ALT_FINAL", 200}, {"RTL_LOIT_TIME", 1000}});
        arm_forced(f);
        fly_out(f, 8.0, 10.0);
        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_rtl.state() == RTLState::FinalDescent; }, 60 * SECOND));
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_rtl.state_complete(); }, 30 * SECOND));
        f.board.run(5 * SECOND);
        EXPECT_EQ(raviri.mode_rtl.state(), RTLState::FinalDescent);
        EXPECT_NEAR(double(raviri.current_loc.alt), 200.0, 30.0);
        EXPECT_NEAR(f.height_m(), 2.0, 0.4);
        EXPECT_LT(distance_from_start_m(f), 2.0);
        EXPECT_TRUE(raviri.motors->armed());
    }));
}

// The return altitude at 5 m height for the return target's distance and the settings:
// the cone, the cone switched off, the fence's ceiling less its margin, never lower than
// the vehicle. Home is moved to give each distance from the vehicle's stopping point.
TEST(RTLFlight, ReturnAltitudeCases)
{
    struct Row {
        const char *name;
        std::map<std::string, float> params;
        float home_m;
        int32_t alt_cm;  // 0: the vehicle's own height
    };
    const std::vector<Row> rows = {
        {"10 m out: RTL_ALT under the cone", {}, 10.0f, 1500},
        {"2 m out: the cone", {}, 2.0f, 600},
        {"cone slope below 0.5: no cone", {{"RTL_CONE_SLOPE", 0.4f}}, 2.0f, 1500},
        {"fence ceiling 20 m less 2 m margin",
         {{"RTL_CONE_SLOPE", 3}, {"RTL_ALT", 3000}, {"FENCE_ENABLE", 1}, {"FENCE_TYPE", 1}, {"FENCE_ALT_MAX", 20},
          {"FENCE_MARGIN", 2}},
         50.0f, 1800},
        {"a ceiling below the vehicle: never descend", {{"FENCE_ALT_MAX", 4}}, 50.0f, 0},
    };
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        // Disarmed, RTL may be selected but not armed in.
        f.board.set_params({{"ARMING_CHECK", 0}});
        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        bool armed = true;
        f.board.in_loop([&] { armed = raviri.arming.arm(NV_Arming::Method::MAVLINK, true); });
        EXPECT_FALSE(armed);
        EXPECT_TRUE(f.board.run_until([&] { return heard(f.board, "Arm: RTL mode not armable"); }, SECOND));
        ASSERT_TRUE(enter(f, Mode::Number::STABILIZE));

        arm_forced(f);
        fly_out(f, 5.0, 0.0);
        const Location home = raviri.ahrs.get_home();
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            if (!row.params.empty()) {
                f.board.set_params(row.params);
            }
            int32_t own_alt_cm = 0;
            f.board.in_loop([&] {
                Vector2f stop;
                raviri.pos_control->get_stopping_point_xy_cm(stop);
                const Location at_stop(Vector3f(stop.x, stop.y, 0.0f), Location::AltFrame::ABOVE_ORIGIN);
                Location moved = home;
                moved.lat = at_stop.lat;
                moved.lng = at_stop.lng;
                moved.offset(row.home_m, 0.0f);
                ASSERT_TRUE(raviri.set_home(moved, false));
                own_alt_cm = raviri.current_loc.alt;
                ASSERT_TRUE(raviri.set_mode(Mode::Number::RTL, ModeReason::GCS_REQUEST));
            });
            f.board.run(20 * MS);
            int32_t alt_cm = 0;
            ASSERT_TRUE(raviri.mode_rtl.return_target().get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm));
            EXPECT_NEAR(double(alt_cm), double(row.alt_cm != 0 ? row.alt_cm : own_alt_cm), 5.0);
            ASSERT_TRUE(enter(f, Mode::Number::LOITER));
            f.board.run(500 * MS);
        }
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

// The pilot during RTL's landing: the roll stick repositions (event 73), the yaw stick
// takes the heading over and keeps it when released, and high throttle with
// PILOT_THR_BHV 2 cancels the landing into Loiter (event 61, reason 9).
TEST(RTLFlight, PilotRepositionsTurnsAndCancelsTheLanding)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        f.board.set_params({{"PILOT_THR_BHV", 2}, {"RTL_LOIT_TIME", 1000}});
        arm_forced(f);
        fly_out(f, 8.0, 0.0);
        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_rtl.state() == RTLState::Landing; }, 30 * SECOND));
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::Hold);

        const sim::world::Vec3 before = f.world().state().position_ned;
        f.sticks(0.5, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        f.sticks(0, 0, 0.5, 0);
        EXPECT_TRUE(raviri.ap.land_reposition_active);
        f.board.run(SECOND);
        EXPECT_GT(f.world().state().position_ned.y - before.y, 1.0);

        f.sticks(0, 0, 0.5, 0.5);
        f.board.run(SECOND);
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::PilotRate);
        EXPECT_GT(f.rates_dps().yaw_dps, 30.0);
        // Released: the turn stops and the heading stays where the vehicle settles.
        f.sticks(0, 0, 0.5, 0);
        f.board.run(4 * SECOND);
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::PilotRate);
        const double released_heading = heading_deg();
        f.board.run(SECOND);
        EXPECT_LT(angle_between_deg(heading_deg(), released_heading), 3.0);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::RTL);

        f.sticks(0, 0, 0.95, 0);
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::LOITER; },
                                      5 * SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::PILOT_LAND_OVERRIDE);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        EXPECT_TRUE(raviri.motors->armed());
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        EXPECT_EQ(event_times(log, 73).size(), 1u);
        EXPECT_EQ(event_times(log, 61).size(), 1u);
    }));
}

// SmartRTL flies back along the recorded path (north, then east; back by the corner),
// lands and disarms; leaving it on the way gives its target back to the path.
TEST(SmartRTLFlight, RetracesThePathAndLands)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arm_forced(f);
        fly_out(f, 8.0, 30.0);
        const sim::world::Vec3 corner = f.world().state().position_ned;
        f.sticks(1, 0, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.world().state().position_ned.y - corner.y > 22.0; }, 30 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2; }, 20 * SECOND));

        ASSERT_TRUE(enter(f, Mode::Number::SMARTRTL));
        ASSERT_TRUE(f.board.run_until(
            [] { return raviri.mode_smartrtl.smart_state() == ModeSmartRTL::SubMode::PathFollow; }, 5 * SECOND));
        // Leaving mid-way keeps the point it was flying to.
        f.board.run(3 * SECOND);
        const uint16_t points = raviri.g2.smart_rtl.get_num_points();
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        EXPECT_EQ(raviri.g2.smart_rtl.get_num_points(), points + 1);
        ASSERT_TRUE(enter(f, Mode::Number::SMARTRTL));

        double closest_to_corner = 1e9;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                const sim::world::Vec3 &p = f.world().state().position_ned;
                closest_to_corner = fmin(closest_to_corner, hypot(p.x - corner.x, p.y - corner.y));
                return !raviri.motors->armed();
            },
            90 * SECOND));
        EXPECT_LT(closest_to_corner, 3.0);
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(distance_from_start_m(f), 2.0);
        EXPECT_FALSE(f.world().crash().crashed());
        EXPECT_FALSE(flow_of_control_raised());
    }));
}

// Leaving SmartRTL on the way with the path store full: the point it was flying to
// cannot go back into the path, and the pilot hears "SmartRTL: lost one point".
TEST(SmartRTLFlight, LeavingWithAFullPathLosesThePoint)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arm_forced(f);
        fly_out(f, 6.0, 20.0);
        ASSERT_TRUE(enter(f, Mode::Number::SMARTRTL));
        ASSERT_TRUE(f.board.run_until(
            [] { return raviri.mode_smartrtl.smart_state() == ModeSmartRTL::SubMode::PathFollow; }, 5 * SECOND));
        f.board.run(SECOND);
        f.board.in_loop([] {
            NV_SmartRTL &path = raviri.g2.smart_rtl;
            // Points 10 m apart that nothing simplifies, until the store takes no more.
            for (int i = 0; path.add_point(Vector3f(10.0f * float(i % 2), 10.0f * float(i), -5.0f)); i++) {
            }
            const uint16_t points = path.get_num_points();
            ASSERT_TRUE(raviri.set_mode(Mode::Number::LOITER, ModeReason::GCS_REQUEST));
            EXPECT_EQ(path.get_num_points(), points);
        });
        ASSERT_TRUE(f.board.run_until([&] { return heard(f.board, "SmartRTL: lost one point"); }, SECOND));
        EXPECT_TRUE(raviri.motors->armed());
    }));
}

// An empty path: the pop after reaching the entry's stopping point fails with no points
// left, which raises the control-flow error, and the vehicle lands where it is.
TEST(SmartRTLFlight, EmptyPathRaisesTheErrorAndLands)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arm_forced(f);
        fly_out(f, 6.0, 0.0);
        f.board.in_loop([] {
            Vector3f point;
            while (raviri.g2.smart_rtl.pop_point(point)) {
            }
            ASSERT_TRUE(raviri.set_mode(Mode::Number::SMARTRTL, ModeReason::GCS_REQUEST));
        });
        ASSERT_TRUE(f.board.run_until(
            [] { return raviri.mode_smartrtl.smart_state() == ModeSmartRTL::SubMode::PreLandPosition; }, 10 * SECOND));
        EXPECT_TRUE(flow_of_control_raised());
        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 40 * SECOND));
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// RTL_ALT_TYPE 1 by the terrain source: without one, and with the rangefinder beyond its
// range, the return is above home with the Part's text and ERR 22/6; with a healthy
// rangefinder it is RTL_ALT above the ground it measures.
TEST(RTLFlight, TerrainAltitudeBySource)
{
    struct Row {
        const char *name;
        bool rangefinder;
        double height_m;
        const char *text;  // null: above terrain
    };
    const Row rows[] = {
        {"no terrain source", false, 5.0, "RTL: no terrain data, using alt-above-home"},
        {"healthy rangefinder", true, 5.0, nullptr},
        {"beyond the rangefinder's range", true, 14.0, "RTL: rangefinder unhealthy, using alt-above-home"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::map<std::string, float> params = {{"RTL_ALT_TYPE", 1}};
        if (!row.rangefinder) {
            // No terrain source at all: the terrain database is off too.
            params["TERRAIN_ENABLE"] = 0;
        } else {
            params.insert(DOWNWARD_RANGEFINDER_PARAMS.begin(), DOWNWARD_RANGEFINDER_PARAMS.end());
        }
        store_params(dir.path(), params);
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path(), with_card());
            DownwardTfmini sensor;
            f.start(true);
            arm_forced(f);
            // 10 m out: the cone allows more than RTL_ALT.
            fly_out(f, row.height_m, 10.0);
            ASSERT_TRUE(enter(f, Mode::Number::RTL));
            f.board.run(200 * MS);
            const Location &target = raviri.mode_rtl.return_target();
            if (row.text == nullptr) {
                EXPECT_EQ(target.get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
                EXPECT_EQ(target.alt, 1500);
                return;
            }
            EXPECT_TRUE(heard(f.board, row.text));
            EXPECT_EQ(target.get_alt_frame(), Location::AltFrame::ABOVE_HOME);
            f.board.run(2 * SECOND);
            const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
            ASSERT_EQ(log.error, "");
            EXPECT_TRUE(logged_error(log, 22, 6));
        }));
    }
}

}  // namespace
