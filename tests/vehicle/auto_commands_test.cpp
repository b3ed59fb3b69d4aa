// The rules of Auto's mission commands, one mission flown on the host board with a
// command per rule: the takeoff's lowest climb, a waypoint that keeps the previous
// altitude, a hold of 0 s, delays and conditions that complete at once or never, the
// fence command, an unknown command skipped, the loiter to an altitude, loiter turns
// stored as tens of metres, a timed attitude, and the terrain fallbacks; a loiter to a
// terrain altitude without data starts the terrain failsafe.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using namespace vehicle_test::mav_cmd;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

mavlink_mission_item_int_t in_terrain_frame(mavlink_mission_item_int_t item)
{
    item.frame = FRAME_GLOBAL_TERRAIN_ALT;
    return item;
}

mavlink_mission_item_int_t with_alt(mavlink_mission_item_int_t item, float alt_m)
{
    item.z = alt_m;
    return item;
}

// With `terrain` the landing is in the terrain frame: no terrain data is loaded, and
// arming refuses a mission that asks for it, so it is uploaded armed. (A loiter to a
// terrain altitude without data is the terrain failsafe's, not a rule of this table.)
std::vector<mavlink_mission_item_int_t> rules_mission(const Location &home, bool terrain)
{
    const auto last = [terrain](mavlink_mission_item_int_t item) { return terrain ? in_terrain_frame(item) : item; };
    mavlink_mission_item_int_t attitude = mission_command(NAV_ATTITUDE_TIME, 2, 10, 0, 90);
    attitude.x = 0;  // climb rate
    return {
        with_alt(mission_command(NAV_TAKEOFF), 0.5f),                       // 1: raised to 1 m
        mission_item(NAV_WAYPOINT, home, 0, 0, 6),                          // 2: no hold
        mission_item(NAV_WAYPOINT, home, 10, 0, 0),                         // 3: keeps 6 m
        mission_command(CONDITION_DELAY, -1),                               // 4: at once
        mission_command(DO_FENCE_ENABLE, 2),                                // 5
        mission_command(DO_INVERTED_FLIGHT, 1),                             // 6: skipped
        mission_command(NAV_DELAY, 2),                                      // 7
        mission_command(CONDITION_DISTANCE, 0),                             // 8: never
        mission_command(DO_CHANGE_SPEED, 1, 1),                             // 9: never runs
        mission_item(NAV_LOITER_TO_ALT, home, 10, 0, 9),                    // 10
        mission_item(NAV_LOITER_TURNS, home, 10, 0, 9, 1, 0, 1),            // 11: rewritten below
        attitude,                                                           // 12
        last(mission_item(NAV_LAND, home, 0, 0, 5)),                        // 13: no terrain
    };
}

// The loiter turns as stored with the radius in tens of metres: 0x0302 is 3 (x10 m) and
// 2 turns, a form no item upload gives for so small a radius.
void store_turns_in_tens_of_metres(Flight &f)
{
    f.board.in_loop([] {
        NV_Mission::Mission_Command cmd;
        ASSERT_TRUE(raviri.mission.read_cmd_from_storage(11, cmd));
        ASSERT_EQ(cmd.id, NAV_LOITER_TURNS);
        cmd.p1 = 0x0302;
        cmd.type_specific_bits = 1;
        ASSERT_TRUE(raviri.mission.replace_cmd(11, cmd));
    });
}

struct RulesWatch {
    std::map<uint16_t, double> end_height_m;
    std::map<uint16_t, uint64_t> start_us;
    uint16_t index = 0;
    int passes_arrived_without_completing = 0;
    double circle_radius_cm = 0;
    double circle_angle_total = 0;
    double attitude_roll_deg = 0;

    void pass(Flight &f)
    {
        const uint16_t now = raviri.mission.get_current_nav_index();
        if (now != index) {
            end_height_m[index] = f.height_m();
            start_us[now] = f.board.now();
            if (index == 11) {
                circle_angle_total = double(raviri.circle_nav->get_angle_total());
            }
            index = now;
        }
        if (index == 2 && raviri.wp_nav->reached_wp_destination()) {
            passes_arrived_without_completing++;
        }
        if (raviri.mode_auto.submode() == ModeAuto::SubMode::Circle) {
            circle_radius_cm = double(raviri.circle_nav->get_radius());
        }
        if (index == 12 && f.board.now() > start_us[12] + SECOND && f.board.now() < start_us[12] + 1500 * MS) {
            attitude_roll_deg = f.attitude().roll_deg;
        }
    }
};

TEST(AutoCommands, EachRuleOfTheCommandTable)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}, {"WPNAV_SPEED", 1000}, {"WPNAV_ACCEL", 500}, {"CIRCLE_RATE", 90}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        ASSERT_EQ(upload_mission(f.board, rules_mission(home, false)), MISSION_ACCEPTED);
        f.arm();
        ASSERT_EQ(upload_mission(f.board, rules_mission(home, true)), MISSION_ACCEPTED);
        store_turns_in_tens_of_metres(f);
        ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
        f.sticks(0, 0, 0.5, 0);

        RulesWatch watch;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                watch.pass(f);
                return !raviri.motors->armed();
            },
            240 * SECOND));
        f.board.run(SECOND);

        // A takeoff to 0.5 m from the ground climbs 1 m; a waypoint at altitude 0 keeps
        // the one before; a hold of 0 s completes in the pass that arrives.
        EXPECT_NEAR(watch.end_height_m[1], 1.0, 0.3);
        EXPECT_NEAR(watch.end_height_m[3], 6.0, 0.5);
        EXPECT_LE(watch.passes_arrived_without_completing, 1);
        EXPECT_TRUE(heard(f.board, "Reached command #2"));
        // The negative delay let the fence command through; the unknown command was
        // skipped by its id; the delay lasted its 2 s; a distance of 0 held back the
        // speed change for good.
        EXPECT_TRUE(heard(f.board, "Fence Enabled"));
        EXPECT_TRUE(raviri.fence.enabled());
        EXPECT_TRUE(heard(f.board, "Skipping invalid cmd #210"));
        EXPECT_TRUE(heard(f.board, "Delaying 2 sec"));
        EXPECT_NEAR(double(watch.start_us[10] - watch.start_us[7]) * 1e-6, 2.0, 0.2);
        EXPECT_FALSE(heard(f.board, "Mission: 9 ChangeSpeed"));
        // The loiter to 9 m reports no item reached; the turns fly 30 m twice round.
        EXPECT_NEAR(watch.end_height_m[10], 9.0, 0.3);
        for (const mavlink_mission_item_reached_t &m :
             f.board.gcs.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED)) {
            EXPECT_NE(m.seq, 10);
        }
        EXPECT_EQ(watch.circle_radius_cm, 3000.0);
        EXPECT_GE(fabs(watch.circle_angle_total), 4 * M_PI);
        EXPECT_LT(fabs(watch.circle_angle_total), 4 * M_PI + 0.2);
        // The attitude held for its 2 s.
        EXPECT_NEAR(watch.attitude_roll_deg, 10.0, 3.0);
        EXPECT_NEAR(double(watch.start_us[13] - watch.start_us[12]) * 1e-6, 2.0, 0.1);
        // Without terrain data the landing uses the altitude above home and disarms once
        // landed.
        EXPECT_TRUE(heard(f.board, "Land: no terrain data, using alt-above-home"));
        EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::LANDED);
        EXPECT_LT(hypot(f.world().state().position_ned.x, f.world().state().position_ned.y), 2.0);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

}  // namespace

// A loiter to a terrain altitude with no terrain data cannot set its destination: it gives
// up on the altitude and the terrain failsafe starts at once, returning home (reason 11).
TEST(AutoCommands, LoiterToATerrainAltitudeWithoutDataStartsTheTerrainFailsafe)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        const auto mission = [&](bool terrain) {
            mavlink_mission_item_int_t loiter = mission_item(NAV_LOITER_TO_ALT, home, 0, 0, 8);
            return std::vector<mavlink_mission_item_int_t>{
                with_alt(mission_command(NAV_TAKEOFF), 5), terrain ? in_terrain_frame(loiter) : loiter};
        };
        ASSERT_EQ(upload_mission(f.board, mission(false)), MISSION_ACCEPTED);
        f.arm();
        ASSERT_EQ(upload_mission(f.board, mission(true)), MISSION_ACCEPTED);
        ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
        f.sticks(0, 0, 0.5, 0);

        ASSERT_TRUE(f.board.run_until([] { return raviri.flightmode != &raviri.mode_auto; }, 30 * SECOND));
        EXPECT_TRUE(heard(f.board, "bad do_loiter_to_alt"));
        EXPECT_TRUE(heard(f.board, "Failsafe: Terrain data missing"));
        EXPECT_TRUE(raviri.failsafe.terrain);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::RTL);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::TERRAIN_LOSS);
        EXPECT_NEAR(f.height_m(), 5.0, 1.0);
    }));
}
