// Auto steered from the ground station and by the failsafes on the host board: the jump
// to the landing sequence on request, the mission paused and resumed, a guided position
// sent while a guided item runs, and the radio and ground-station failsafes that keep the
// mission flying or send it to its landing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using namespace vehicle_test::mav_cmd;

// MISSION_CURRENT's states.
constexpr uint8_t MISSION_ACTIVE = 3;
constexpr uint8_t MISSION_PAUSED = 4;

Mode::Number mode_now()
{
    return raviri.flightmode->mode_number();
}

uint16_t nav_index()
{
    return raviri.mission.get_current_nav_index();
}

// What the flights store: Auto on the switch, the mission's state streamed.
const std::map<std::string, float> AUTO_PARAMS = {{"FLTMODE5", 3}, {"SR0_EXT_STAT", 4}};

// The mission state of the latest MISSION_CURRENT, 0 when none was heard since `since`.
uint8_t mission_state_heard(Flight &f, size_t since)
{
    const auto all = f.board.gcs.all<mavlink_mission_current_t>(MAVLINK_MSG_ID_MISSION_CURRENT);
    return all.size() > since ? all.back().mission_state : 0;
}

size_t mission_currents_heard(Flight &f)
{
    return f.board.gcs.all<mavlink_mission_current_t>(MAVLINK_MSG_ID_MISSION_CURRENT).size();
}

// A mission with a landing sequence after a long hold: the sequence starts with the
// DO_LAND_START (4), flies to 10 m north (5) and lands there (6).
std::vector<mavlink_mission_item_int_t> mission_with_landing(const Location &home)
{
    return {
        takeoff_to(5),                                   // 1
        mission_item(NAV_WAYPOINT, home, 30, 0, 5, 60),  // 2: a minute's hold
        mission_command(DO_LAND_START),                  // 3: placed at the next waypoint
        mission_item(NAV_WAYPOINT, home, 10, 0, 5),      // 4
        mission_item(NAV_LAND, home, 10, 0, 0),          // 5
    };
}

// DO_LAND_START without a landing sequence fails with its text; with one, sent on the
// way out, the mission jumps to the sequence as AUTO RTL and lands at its end.
TEST(AutoGcs, LandStartJumpsToTheLandingSequence)
{
    TempDir dir;
    store_params(dir.path(), AUTO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        EXPECT_EQ(send_command(f.board, DO_LAND_START), MAV_RESULT_FAILED);
        EXPECT_TRUE(heard(f.board, "Mode change to AUTO RTL failed: No landing sequence found"));
        EXPECT_EQ(mode_now(), Mode::Number::STABILIZE);

        ASSERT_EQ(upload_mission(f.board, mission_with_landing(home)), MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([&] { return nav_index() == 2 && f.world().state().position_ned.x > 10; },
                                      30 * SECOND));

        EXPECT_EQ(send_command(f.board, DO_LAND_START), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(mode_now(), Mode::Number::AUTO_RTL);
        EXPECT_TRUE(heard(f.board, "Landing sequence start"));
        f.board.run(100 * MS);
        EXPECT_EQ(nav_index(), 4);
        EXPECT_TRUE(raviri.mission.get_in_landing_sequence_flag());

        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 60 * SECOND));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(horizontal_from_m(f, 10, 0), 1.5);
    }));
}

// DO_PAUSE_CONTINUE 0 stops the vehicle on its leg (MISSION_CURRENT: paused), 1 flies the
// rest of the leg (active again); other values are denied; a vehicle holding at its
// waypoint has nothing to pause. Then the radio's loss with the landing-sequence action
// (FS_THR_ENABLE 6) finds no landing sequence in this mission and returns home.
TEST(AutoGcs, PauseAndContinueAMission)
{
    TempDir dir;
    store_params(dir.path(), AUTO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        f.board.set_params({{"FS_THR_ENABLE", 6}});
        ASSERT_EQ(upload_mission(f.board, {takeoff_to(5), mission_item(NAV_WAYPOINT, home, 40, 0, 5, 60),
                                           mission_item(NAV_RETURN_TO_LAUNCH, home, 0, 0, 0)}),
                  MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([&] { return nav_index() == 2 && f.ground_speed_mps() > 3; }, 30 * SECOND));

        size_t since = mission_currents_heard(f);
        EXPECT_EQ(send_command(f.board, DO_PAUSE_CONTINUE, 0), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2; }, 10 * SECOND));
        const double stopped_north_m = f.world().state().position_ned.x;
        EXPECT_LT(stopped_north_m, 35);
        f.board.run(3 * SECOND);
        EXPECT_NEAR(f.world().state().position_ned.x, stopped_north_m, 0.5);
        EXPECT_EQ(mission_state_heard(f, since), MISSION_PAUSED);
        EXPECT_EQ(mode_now(), Mode::Number::AUTO);

        EXPECT_EQ(send_command(f.board, DO_PAUSE_CONTINUE, 2), MAV_RESULT_DENIED);
        since = mission_currents_heard(f);
        EXPECT_EQ(send_command(f.board, DO_PAUSE_CONTINUE, 1), MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(f.board.run_until([&] { return horizontal_from_m(f, 40, 0) < 1.0; }, 20 * SECOND));
        EXPECT_EQ(mission_state_heard(f, since), MISSION_ACTIVE);
        ASSERT_TRUE(f.board.run_until([] { return raviri.wp_nav->reached_wp_destination(); }, 5 * SECOND));
        EXPECT_EQ(nav_index(), 2);

        // Arrived and holding: nothing to pause.
        f.board.gcs.clear();
        EXPECT_EQ(send_command(f.board, DO_PAUSE_CONTINUE, 0), MAV_RESULT_FAILED);
        EXPECT_TRUE(heard(f.board, "Failed to pause"));

        f.board.world.faults().radio_lost = true;
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.radio; }, 3 * SECOND));
        f.board.run(300 * MS);
        EXPECT_TRUE(heard(f.board, "Mode change to AUTO RTL failed: No landing sequence found"));
        EXPECT_TRUE(heard(f.board, "Trying RTL Mode"));
        EXPECT_EQ(mode_now(), Mode::Number::RTL);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::RADIO_LOSS);
    }));
}

// A position sent as a guided mission item (`current` 2); the MISSION_ACK's result, or -1
// when none comes within a second.
int send_guided_position(Flight &f, const Location &home, float north_m, float east_m, float alt_m)
{
    mavlink_mission_item_int_t item = mission_item(NAV_WAYPOINT, home, north_m, east_m, alt_m);
    item.current = 2;
    item.mission_type = MISSION_TYPE_MISSION;
    const auto acks = [&] { return f.board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK); };
    const size_t before = acks().size();
    f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_MISSION_ITEM_INT, item);
    if (!f.board.run_until([&] { return acks().size() > before; }, SECOND)) {
        return -1;
    }
    return acks().back().type;
}

// A guided position from the link is refused while Auto flies a waypoint (which flies
// on), and flown while the mission's guided item runs.
TEST(AutoGcs, AGuidedPositionIsFlownInAGuidedItem)
{
    TempDir dir;
    store_params(dir.path(), AUTO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        ASSERT_EQ(upload_mission(f.board, {takeoff_to(5), mission_item(NAV_WAYPOINT, home, 10, 0, 5),
                                           mission_command(NAV_GUIDED_ENABLE, 1)}),
                  MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([] { return nav_index() == 2; }, 30 * SECOND));
        EXPECT_EQ(send_guided_position(f, home, 0, 20, 5), MISSION_ERROR);

        ASSERT_TRUE(f.board.run_until([] { return raviri.mode_auto.submode() == ModeAuto::SubMode::NavGuided; },
                                      30 * SECOND));
        EXPECT_LT(horizontal_from_m(f, 10, 0), 1.5);
        EXPECT_EQ(send_guided_position(f, home, 10, 15, 8), MISSION_ACCEPTED);
        ASSERT_TRUE(f.board.run_until([&] { return horizontal_from_m(f, 10, 15) < 0.8 && f.ground_speed_mps() < 0.2; },
                                      30 * SECOND));
        EXPECT_NEAR(f.height_m(), 8.0, 0.5);
        EXPECT_EQ(nav_index(), 3);
        EXPECT_EQ(mode_now(), Mode::Number::AUTO);
    }));
}

// With FS_OPTIONS 1 and 2 the loss of the ground station and of the radio each leave the
// mission flying, with their texts; without them the radio's loss and the landing-sequence
// action (FS_THR_ENABLE 6) jump to the landing sequence, which lands.
TEST(AutoGcs, FailsafesContinueTheMissionOrJumpToItsLanding)
{
    TempDir dir;
    store_params(dir.path(), AUTO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        f.board.set_params({{"FS_GCS_ENABLE", 1}, {"FS_OPTIONS", 1 | 2}, {"FS_THR_ENABLE", 6}});
        ASSERT_EQ(upload_mission(f.board, mission_with_landing(home)), MISSION_ACCEPTED);
        arm_and_fly_auto(f);
        ASSERT_TRUE(f.board.run_until([&] { return nav_index() == 2 && f.world().state().position_ned.x > 10; },
                                      30 * SECOND));

        f.board.peer_heartbeats = false;
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.gcs; }, 8 * SECOND));
        f.board.peer_heartbeats = true;
        ASSERT_TRUE(f.board.run_until([] { return !raviri.failsafe.gcs; }, 2 * SECOND));
        EXPECT_TRUE(heard(f.board, "GCS Failsafe - Continuing Auto Mode"));
        EXPECT_EQ(mode_now(), Mode::Number::AUTO);
        EXPECT_EQ(nav_index(), 2);

        f.board.world.faults().radio_lost = true;
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.radio; }, 3 * SECOND));
        f.board.run(300 * MS);
        EXPECT_TRUE(heard(f.board, "Radio Failsafe - Continuing Auto"));
        EXPECT_EQ(mode_now(), Mode::Number::AUTO);
        EXPECT_EQ(nav_index(), 2);
        f.board.world.faults().radio_lost = false;
        ASSERT_TRUE(f.board.run_until([] { return !raviri.failsafe.radio; }, 2 * SECOND));

        f.board.set_params({{"FS_OPTIONS", 0}});
        f.board.world.faults().radio_lost = true;
        ASSERT_TRUE(f.board.run_until([] { return raviri.failsafe.radio; }, 3 * SECOND));
        f.board.run(300 * MS);
        EXPECT_EQ(mode_now(), Mode::Number::AUTO_RTL);
        EXPECT_EQ(nav_index(), 4);
        EXPECT_FALSE(heard(f.board, "Trying RTL Mode"));
        f.board.world.faults().radio_lost = false;

        ASSERT_TRUE(f.board.run_until([] { return !raviri.motors->armed(); }, 60 * SECOND));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(horizontal_from_m(f, 10, 0), 1.5);
    }));
}

}  // namespace
