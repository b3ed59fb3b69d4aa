// Auto in the air on the host board: a mission edited on the way to a waypoint, the end
// of a mission flown in the air with and without a position, and the jump to the landing
// sequence as mode 27.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <utility>

#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using namespace vehicle_test::mav_cmd;

// The third waypoint moved while the vehicle flies to it: the leg restarts toward the
// new place. At the end of the mission in the air the vehicle holds where it stopped.
TEST(AutoInFlight, AnEditedLegRestartsAndTheEndHoldsPosition)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        std::vector<mavlink_mission_item_int_t> mission = {
            takeoff_to(5),
            mission_item(NAV_WAYPOINT, home, 15, 0, 5),
            mission_item(NAV_WAYPOINT, home, 15, 15, 5),
            mission_item(NAV_WAYPOINT, home, 0, 15, 5),
        };
        ASSERT_EQ(upload_mission(f.board, mission), MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([] { return raviri.mission.get_current_nav_index() == 4; }, 60 * SECOND));
        f.board.run(SECOND);
        ASSERT_EQ(raviri.mode_auto.submode(), ModeAuto::SubMode::Waypoint);

        mission[3] = mission_item(NAV_WAYPOINT, home, 0, 25, 5);
        ASSERT_EQ(upload_mission(f.board, mission), MISSION_ACCEPTED);
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Auto mission changed, restarted command"));
        Location destination;
        f.board.in_loop([&] { ASSERT_TRUE(raviri.mode_auto.get_wp(destination)); });
        EXPECT_LT(destination.get_distance(home), 26.0f);
        EXPECT_GT(destination.get_distance(home), 24.0f);

        ASSERT_TRUE(f.board.run_until([] { return raviri.mission.state() == NV_Mission::State::COMPLETE; },
                                      60 * SECOND));
        EXPECT_LT(horizontal_from_m(f, 0, 25), 2.0);
        f.board.run(5 * SECOND);
        EXPECT_EQ(raviri.flightmode, &raviri.mode_auto);
        EXPECT_EQ(raviri.mode_auto.submode(), ModeAuto::SubMode::Loiter);
        EXPECT_TRUE(raviri.motors->armed());
        EXPECT_LT(horizontal_from_m(f, 0, 25), 2.0);
        EXPECT_NEAR(f.height_m(), 5.0, 0.5);
    }));
}

// A mission that ends without a usable position cannot hold there: it lands (MODE reason
// MISSION_DONE). The estimator failsafe is off, or it would land first for the lost GPS.
TEST(AutoInFlight, TheEndWithoutAPositionLands)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}, {"FS_EKF_THRESH", 0}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        ASSERT_EQ(upload_mission(f.board, {takeoff_to(5), mission_item(NAV_WAYPOINT, home, 0, 0, 5, 60)}),
                  MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([] { return raviri.mission.get_current_nav_index() == 2; }, 30 * SECOND));
        f.world().faults().gps_lost = true;
        ASSERT_TRUE(f.board.run_until([] { return !raviri.position_ok(); }, 50 * SECOND));
        ASSERT_EQ(raviri.flightmode, &raviri.mode_auto);
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode != &raviri.mode_auto; }, 60 * SECOND));
        EXPECT_EQ(raviri.mission.state(), NV_Mission::State::COMPLETE);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::LAND);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::MISSION_DONE);
    }));
}

// Mode 27 without a DO_LAND_START is refused with its texts and error; with one the
// mission jumps there and the mode reports AUTO RTL until the mission is sent out of the
// landing sequence (MODE 3 with reason 45); the landing at its end disarms.
TEST(AutoInFlight, LandingSequenceJumpAsAutoRtl)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        const Location home = start_at_home(f);
        f.board.set_params({{"FLTMODE5", 3}});
        std::vector<mavlink_mission_item_int_t> mission = {
            takeoff_to(5),                                // 1
            mission_item(NAV_WAYPOINT, home, 30, 0, 5),   // 2
            mission_item(NAV_WAYPOINT, home, 30, 10, 5),  // 3
        };
        ASSERT_EQ(upload_mission(f.board, mission), MISSION_ACCEPTED);
        EXPECT_FALSE(enter(f, Mode::Number::AUTO_RTL));
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Mode change to AUTO RTL failed: No landing sequence found"));

        mission.push_back(mission_item(DO_LAND_START, home, 5, 0, 0));  // 4
        mission.push_back(mission_item(NAV_WAYPOINT, home, 5, 0, 5));   // 5
        mission.push_back(mission_item(NAV_LAND, home, 5, 0, 0));       // 6
        ASSERT_EQ(upload_mission(f.board, mission), MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([&] { return f.world().state().position_ned.x > 15; }, 60 * SECOND));

        ASSERT_TRUE(enter(f, Mode::Number::AUTO_RTL));
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::AUTO_RTL);
        EXPECT_STREQ(raviri.flightmode->name(), "AUTO RTL");
        f.board.run(100 * MS);
        EXPECT_EQ(raviri.mission.get_current_nav_index(), 5);
        EXPECT_TRUE(raviri.mission.get_in_landing_sequence_flag());
        f.board.run(2 * SECOND);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::AUTO_RTL);

        // Sent back to waypoint 2 the mission leaves its landing sequence: Auto again.
        mavlink_mission_set_current_t set_current{};
        set_current.seq = 2;
        set_current.target_system = VEHICLE_SYSID;
        set_current.target_component = 1;
        f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_MISSION_SET_CURRENT, set_current);
        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode->mode_number() == Mode::Number::AUTO; }, SECOND));
        EXPECT_EQ(raviri.mission.get_current_nav_index(), 2);

        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 120 * SECOND));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(horizontal_from_m(f, 5, 0), 2.0);
        f.board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        EXPECT_TRUE(logged_error(log, LOG_ERROR_SUBSYSTEM_FLIGHT_MODE, 27));
        std::vector<std::pair<uint64_t, uint64_t>> modes;
        for (const logreader::Record *r : logreader::records_named(log, "MODE")) {
            modes.emplace_back((*r)["Mode"].u, (*r)["Rsn"].u);
        }
        const std::vector<std::pair<uint64_t, uint64_t>> jump_and_leave = {{27, 2}, {3, 45}};
        EXPECT_NE(std::search(modes.begin(), modes.end(), jump_and_leave.begin(), jump_and_leave.end()), modes.end())
            << ::testing::PrintToString(modes);
    }));
}

}  // namespace
