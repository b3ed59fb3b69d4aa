// What the flights of Auto share: the MAVLink ids of the mission items they upload, the
// takeoff item, and a vehicle booted with a position, armed by the sticks and put into
// Auto by the mode switch.
#pragma once

#include <math.h>
#include <stdint.h>

#include "tests/vehicle/support/flight.h"
#include "tests/vehicle/support/mission_peer.h"

namespace vehicle_test {

// A test brings these in with `using namespace vehicle_test::mav_cmd`.
namespace mav_cmd {
enum : uint16_t {
    NAV_WAYPOINT = 16,
    NAV_LOITER_TURNS = 18,
    NAV_LOITER_TIME = 19,
    NAV_RETURN_TO_LAUNCH = 20,
    NAV_LAND = 21,
    NAV_TAKEOFF = 22,
    NAV_LOITER_TO_ALT = 31,
    NAV_SPLINE_WAYPOINT = 82,
    NAV_GUIDED_ENABLE = 92,
    NAV_DELAY = 93,
    CONDITION_DELAY = 112,
    CONDITION_DISTANCE = 114,
    CONDITION_YAW = 115,
    DO_CHANGE_SPEED = 178,
    DO_LAND_START = 189,
    DO_PAUSE_CONTINUE = 193,
    DO_SET_ROI = 201,
    DO_FENCE_ENABLE = 207,
    DO_INVERTED_FLIGHT = 210,
    DO_GUIDED_LIMITS = 222,
    MISSION_START = 300,
    NAV_ATTITUDE_TIME = 42703,
};
}  // namespace mav_cmd

// The switch position that selects Auto when FLTMODE5 is 3.
constexpr uint8_t AUTO_POS = 4;

// A takeoff to `alt_m` above home, where the vehicle stands.
inline mavlink_mission_item_int_t takeoff_to(float alt_m)
{
    mavlink_mission_item_int_t item = mission_command(mav_cmd::NAV_TAKEOFF);
    item.z = alt_m;
    return item;
}

// The truth's horizontal distance (m) from `north_m`, `east_m` of home.
inline double horizontal_from_m(Flight &f, double north_m, double east_m)
{
    const sim::world::Vec3 &p = f.world().state().position_ned;
    return hypot(p.x - north_m, p.y - east_m);
}

// Booted with a position; home where the vehicle stands.
inline Location start_at_home(Flight &f)
{
    f.start(true);
    Location home;
    f.board.in_loop([&] { home = raviri.current_loc; });
    return home;
}

// Armed by the sticks, then Auto from the switch with the throttle at mid-stick.
inline void arm_and_fly_auto(Flight &f)
{
    f.arm();
    ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
    f.sticks(0, 0, 0.5, 0);
}

}  // namespace vehicle_test
