// Auto's submodes that hand the vehicle to another controller: a guided mission item
// flown by Guided's targets until the item's limits end it, and the timed attitude that
// flies without a position, whose end acts on an estimator failsafe raised meanwhile.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/guided.h"

namespace {

using namespace vehicle_test;
using namespace vehicle_test::mav_cmd;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint8_t FRAME_LOCAL_OFFSET_NED = 7;

mavlink_mission_item_int_t takeoff_to(float alt_m)
{
    mavlink_mission_item_int_t item = mission_command(NAV_TAKEOFF);
    item.z = alt_m;
    return item;
}

double horizontal_m(const sim::world::Vec3 &a, double north_m, double east_m)
{
    return hypot(a.x - north_m, a.y - east_m);
}

uint16_t nav_index()
{
    return raviri.mission.get_current_nav_index();
}

bool in_guided_item(uint16_t index)
{
    return nav_index() == index && raviri.mode_auto.submode() == ModeAuto::SubMode::NavGuided;
}

// A ground station's guided waypoint `north_m` from home at 5 m, as Auto is handed it.
NV_Mission::Mission_Command guided_waypoint(const Location &home, float north_m)
{
    NV_Mission::Mission_Command cmd{};
    cmd.id = NAV_WAYPOINT;
    Location at = home;
    at.offset(north_m, 0);
    at.set_alt_cm(500, Location::AltFrame::ABOVE_HOME);
    cmd.set_location(at);
    return cmd;
}

// The first guided item may wander 25 m: it holds where it began, flies a target sent
// from the link, turns to a guided CONDITION_YAW and flies a guided waypoint, and ends
// where the 25 m are passed; the mission flies on home. The second item, with a 4 s
// time-out and no target, holds for 4 s.
void fly_guided_items(const std::string &folder)
{
    Flight f(folder);
    const Location home = start_at_home(f);
    ASSERT_EQ(upload_mission(f.board,
                             {
                                 takeoff_to(5),                                   // 1
                                 mission_command(DO_GUIDED_LIMITS, 0, 0, 0, 25),  // 2: 25 m from the start
                                 mission_command(NAV_GUIDED_ENABLE, 1),           // 3
                                 mission_item(NAV_WAYPOINT, home, 0, 0, 5),       // 4
                                 mission_command(DO_GUIDED_LIMITS, 4),            // 5: 4 s
                                 mission_command(NAV_GUIDED_ENABLE, 1),           // 6
                             }),
              MISSION_ACCEPTED);
    f.arm();
    ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
    f.sticks(0, 0, 0.5, 0);

    // Before the guided item the ground station's guided waypoint is refused.
    ASSERT_TRUE(f.board.run_until([] { return raviri.mode_auto.is_taking_off(); }, 5 * SECOND));
    f.board.in_loop([&] { EXPECT_FALSE(raviri.mode_auto.do_guided(guided_waypoint(home, 10))); });

    ASSERT_TRUE(f.board.run_until([] { return in_guided_item(3); }, 30 * SECOND));
    const sim::world::Vec3 start = truth_ned(f);
    f.board.run(3 * SECOND);
    EXPECT_LT(horizontal_m(truth_ned(f), start.x, start.y), 1.0);

    // A position target from the link, 15 m north of where the item holds, is flown
    // while the item runs.
    const sim::world::Vec3 estimate_start = estimate_ned();
    send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION, 15, 0, 0));
    ASSERT_TRUE(f.board.run_until(
        [&] { return horizontal_m(estimate_ned(), estimate_start.x + 15, estimate_start.y) < 0.3 && still(f); },
        20 * SECOND));
    EXPECT_LT(horizontal_m(truth_ned(f), start.x + 15, start.y), 0.8);
    EXPECT_NEAR(f.height_m(), 5.0, 0.5);
    EXPECT_TRUE(in_guided_item(3));
    Location destination;
    f.board.in_loop([&] { ASSERT_TRUE(raviri.mode_auto.get_wp(destination)); });
    Location target;
    f.board.in_loop([&] { target = raviri.current_loc; });
    EXPECT_LT(destination.get_distance(target), 0.5f);

    // A guided CONDITION_YAW turns the nose to east where the vehicle holds.
    NV_Mission::Mission_Command yaw;
    ASSERT_EQ(NV_Mission::mavlink_int_to_mission_cmd(mission_command(CONDITION_YAW, 90, 45, 1, 0), yaw),
              NV_Mission::ACCEPTED);
    f.board.in_loop([&] { EXPECT_TRUE(raviri.mode_auto.do_guided(yaw)); });
    EXPECT_TRUE(f.board.run_until([&] { return fabs(f.attitude().yaw_deg - 90) < 3; }, 10 * SECOND));
    EXPECT_LT(horizontal_m(truth_ned(f), start.x + 15, start.y), 0.8);

    // A guided waypoint 35 m out: the item ends where the vehicle passes 25 m.
    bool taken = false;
    f.board.in_loop([&] { taken = raviri.mode_auto.do_guided(guided_waypoint(home, 35)); });
    EXPECT_TRUE(taken);
    ASSERT_TRUE(f.board.run_until([] { return nav_index() != 3; }, 20 * SECOND));
    EXPECT_NEAR(horizontal_m(truth_ned(f), start.x, start.y), 25.0, 1.0);
    EXPECT_EQ(nav_index(), 4);
    EXPECT_EQ(raviri.mode_auto.submode(), ModeAuto::SubMode::Waypoint);

    // Home, then the timed guided item holds there for its 4 s.
    ASSERT_TRUE(f.board.run_until([] { return in_guided_item(6); }, 30 * SECOND));
    const uint64_t held_from = f.board.now();
    const sim::world::Vec3 held_at = truth_ned(f);
    EXPECT_LT(horizontal_m(held_at, 0, 0), 2.0);
    ASSERT_TRUE(f.board.run_until([] { return raviri.mission.state() == NV_Mission::State::COMPLETE; },
                                  10 * SECOND));
    EXPECT_NEAR(double(f.board.now() - held_from) / SECOND, 4.0, 0.2);
    EXPECT_LT(horizontal_m(truth_ned(f), held_at.x, held_at.y), 0.5);
    EXPECT_FALSE(flow_of_control_raised());
}

TEST(AutoSubmodes, AGuidedItemFliesTheTargetsSentUntilItsLimitsEndIt)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}});
    EXPECT_TRUE(in_fresh_process([&] { fly_guided_items(dir.path()); }));
}

// Flown forward by a timed attitude with the compass turned round on its mount, the
// estimate goes bad: the failsafe is raised but, as the attitude needs no position, the
// vehicle stays in Auto. The attitude's end starts a waypoint that needs the position,
// so the failsafe acts there and then: Land, for the estimator.
void fly_attitude_into_estimator_failsafe(const std::string &folder)
{
    Flight f(folder);
    for (double &turn : f.board.world.faults().compass_yaw_error_rad) {
        turn = M_PI;
    }
    f.start(true);
    // Without the yaw estimator's resets nothing mends the heading in flight.
    f.board.set_params({{"EK3_GSF_USE_MASK", 0}});
    Location home;
    f.board.in_loop([&] { home = raviri.current_loc; });
    mavlink_mission_item_int_t attitude = mission_command(NAV_ATTITUDE_TIME, 15, 0, -10, 0);
    attitude.x = 0;  // climb rate
    ASSERT_EQ(upload_mission(f.board, {attitude, mission_item(NAV_WAYPOINT, home, 0, 0, 8)}), MISSION_ACCEPTED);
    arm_forced(f);
    ASSERT_TRUE(f.take_off_to(8.0));
    ASSERT_TRUE(enter(f, Mode::Number::AUTO));

    ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.ekf; }, 15 * SECOND));
    EXPECT_EQ(raviri.flightmode, &raviri.mode_auto);
    EXPECT_EQ(raviri.mode_auto.submode(), ModeAuto::SubMode::AttitudeTime);

    ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode != &raviri.mode_auto; }, 20 * SECOND));
    EXPECT_EQ(raviri.flightmode, &raviri.mode_land);
    EXPECT_EQ(raviri.control_mode_reason, ModeReason::EKF_BAD);
    EXPECT_EQ(nav_index(), 2);
    EXPECT_TRUE(heard(f.board, "EKF Failsafe: changed to LAND Mode"));
}

TEST(AutoSubmodes, LeavingTheTimedAttitudeActsOnTheEstimatorFailsafe)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] { fly_attitude_into_estimator_failsafe(dir.path()); }));
}

}  // namespace
