// Mission commands that Auto cannot start raise the control-flow internal error, which
// blocks arming until the vehicle restarts: each case on its own booted vehicle, then the
// same board restarted, which arms again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using namespace vehicle_test::mav_cmd;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

NV_Mission::Mission_Command command(uint16_t id, uint16_t index)
{
    NV_Mission::Mission_Command cmd{};
    cmd.id = id;
    cmd.index = index;
    return cmd;
}

struct Refusal {
    const char *name;
    // Whether the case needs the estimator without its origin (run before the position).
    bool before_position;
    std::function<void()> start;
};

TEST(AutoRefusals, ACommandAutoCannotStartBlocksArmingUntilARestart)
{
    const std::vector<Refusal> cases = {
        // A takeoff while the vehicle's location is still unset.
        {"takeoff without a location", false,
         [] {
             raviri.current_loc = Location();
             raviri.mode_auto.start_command(command(NAV_TAKEOFF, 1));
         }},
        // A waypoint following a reached destination that cannot be placed: without an
        // origin there is no location for it.
        {"waypoint without the previous destination", true,
         [] {
             raviri.wp_nav->wp_and_spline_init();
             raviri.mode_auto.start_command(command(NAV_WAYPOINT, 2));
         }},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        store_params(dir.path());
        const bool refused = in_fresh_process([&] {
            Flight f(dir.path());
            if (c.before_position) {
                f.boot();
                Location origin;
                f.board.in_loop([&] { ASSERT_FALSE(raviri.ahrs.get_origin(origin)); });
                f.board.in_loop(c.start);
                ASSERT_TRUE(f.board.run_until([] { return raviri.position_ok(); }, 90 * SECOND));
            } else {
                f.start(true);
                f.board.in_loop(c.start);
            }
            EXPECT_TRUE(flow_of_control_raised());
            f.board.run(3 * SECOND);
            EXPECT_FALSE(raviri.ap.prearm_passed);
            EXPECT_FALSE(heard_starting(f.board.gcs, "PreArm: Internal errors").empty()) << all_heard(f.board.gcs);
            f.sticks(0, 0, 0, 1);
            f.board.run(3 * SECOND);
            EXPECT_FALSE(raviri.motors->armed());
        });
        EXPECT_TRUE(refused);
        const bool restarted = in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            EXPECT_FALSE(flow_of_control_raised());
            f.arm();
        });
        EXPECT_TRUE(restarted);
    }
}

}  // namespace
