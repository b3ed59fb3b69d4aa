// Entering Auto on the host board: the refusals of a mission that cannot be flown, the
// start held until the estimator has an origin, arming in Auto by AUTO_OPTIONS, and the
// takeoff without the throttle stick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/arming.h"
#include "tests/vehicle/support/mission_peer.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

bool in_auto() { return raviri.flightmode == &raviri.mode_auto; }

// Only home: refused armed ("init failed"), accepted disarmed; a mission without a
// leading takeoff is refused to a landed, armed vehicle with its own text.
TEST(AutoEntry, RefusesMissionsThatCannotBeFlownFromWhereTheVehicleIs)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        ASSERT_TRUE(enter(f, Mode::Number::AUTO));  // disarmed, only home
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));

        arm_forced(f);
        EXPECT_FALSE(enter(f, Mode::Number::AUTO));
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Mode change to AUTO failed: init failed"));
        EXPECT_FALSE(heard(f.board, "Auto: Missing Takeoff Cmd"));

        Location home;
        f.board.in_loop([&] { home = raviri.current_loc; });
        ASSERT_EQ(upload_mission(f.board, {mission_item(16, home, 20, 0, 10)}), MISSION_ACCEPTED);
        EXPECT_FALSE(enter(f, Mode::Number::AUTO));
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Auto: Missing Takeoff Cmd"));
        EXPECT_FALSE(in_auto());
    }));
}

// Entered before the estimator has an origin the mission waits; arming in Auto needs
// AUTO_OPTIONS bit 1; with bit 2 the takeoff starts without the throttle stick.
TEST(AutoEntry, WaitsForTheOriginArmsByOptionAndTakesOffWithoutThrottle)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";  // arming needs the log started
    }
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.board.start();
        Location origin;
        ASSERT_FALSE(raviri.ahrs.get_origin(origin));
        // Takeoff to 5 m and land, both where the vehicle is.
        mavlink_mission_item_int_t takeoff = mission_command(22);
        takeoff.z = 5;
        ASSERT_EQ(upload_mission(f.board, {takeoff, mission_command(21)}), MISSION_ACCEPTED);
        ASSERT_TRUE(enter(f, Mode::Number::AUTO));
        f.board.run(SECOND);
        EXPECT_TRUE(raviri.mode_auto.waiting_to_start());
        EXPECT_EQ(raviri.mission.state(), NV_Mission::State::STOPPED);
        ASSERT_TRUE(f.board.run_until([&] { return raviri.ahrs.get_origin(origin); }, 60 * SECOND));
        f.board.run(100 * MS);
        EXPECT_FALSE(raviri.mode_auto.waiting_to_start());
        EXPECT_EQ(raviri.mission.state(), NV_Mission::State::RUNNING);
        EXPECT_EQ(raviri.mode_auto.submode(), ModeAuto::SubMode::Takeoff);

        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND));
        f.sticks(0, 0, 0, 0);
        EXPECT_EQ(arm_disarm(f.board, 1), MAV_RESULT_FAILED);
        EXPECT_TRUE(heard(f.board, "Arm: AUTO mode not armable"));

        f.board.set_params({{"AUTO_OPTIONS", 1}});
        ASSERT_EQ(arm_disarm(f.board, 1), MAV_RESULT_ACCEPTED);
        f.board.run(3 * SECOND);  // the throttle stick down: no takeoff
        EXPECT_LT(f.height_m(), 0.2);
        EXPECT_TRUE(raviri.ap.land_complete);

        f.board.set_params({{"AUTO_OPTIONS", 3}});
        EXPECT_TRUE(f.board.run_until([&] { return f.height_m() > 4.5; }, 15 * SECOND));
        EXPECT_TRUE(raviri.motors->armed());
    }));
}

}  // namespace
