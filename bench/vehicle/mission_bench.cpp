// Speed of the whole vehicle on the host board: a mission of about five minutes flown in
// the world from boot to disarm (takeoff, four laps of a 110 m square through a jump,
// the return home), reporting simulated seconds per wall second, wall microseconds per
// main-loop pass, and the scheduler's own statistics at the end: its load average, the
// performance record's loop count and longest loop, and its task report (SCHED_OPTIONS 1).
//
// On the host board computation takes no simulated time: the scheduler charges only the
// time the kernel hands out, so its load and loop times are not the wall cost of a pass.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/common/expanding_string.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mission_peer.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;

constexpr double TARGET_REAL_TIME = 20.0;
constexpr uint16_t NAV_WAYPOINT = 16;
constexpr uint16_t NAV_RETURN_TO_LAUNCH = 20;
constexpr uint16_t NAV_TAKEOFF = 22;
constexpr uint16_t DO_JUMP = 177;
constexpr uint8_t AUTO_POS = 4;

std::vector<mavlink_mission_item_int_t> five_minute_mission(const Location &home)
{
    mavlink_mission_item_int_t takeoff = mission_command(NAV_TAKEOFF);
    takeoff.z = 10;
    return {
        takeoff,                                           // 1
        mission_item(NAV_WAYPOINT, home, 110, 0, 10),      // 2
        mission_item(NAV_WAYPOINT, home, 110, 110, 10),    // 3
        mission_item(NAV_WAYPOINT, home, 0, 110, 10),      // 4
        mission_item(NAV_WAYPOINT, home, 0, 0, 10),        // 5
        mission_command(DO_JUMP, 2, 3),                    // 6: three more laps
        mission_item(NAV_RETURN_TO_LAUNCH, home, 0, 0, 0),  // 7
    };
}

void fly(const std::string &folder)
{
    const auto wall_start = std::chrono::steady_clock::now();
    VehicleBoardOptions options;
    options.card = true;
    Flight f(folder, options);
    f.start(true);
    Location home;
    f.board.in_loop([&] { home = raviri.current_loc; });
    ASSERT_EQ(upload_mission(f.board, five_minute_mission(home)), MISSION_ACCEPTED);
    f.arm();
    ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
    f.sticks(0, 0, 0.5, 0);
    const uint64_t flight_start_us = f.board.now();
    const auto flight_wall_start = std::chrono::steady_clock::now();
    const uint32_t ticks_start = raviri.scheduler.ticks32();
    const bool disarmed = f.board.run_until([] { return !raviri.motors->armed(); }, 600 * SECOND);
    const double flight_wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flight_wall_start).count();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double flight_sim_s = double(f.board.now() - flight_start_us) * 1e-6;
    const double sim_s = double(f.board.now()) * 1e-6;
    const uint32_t passes = raviri.scheduler.ticks32() - ticks_start;
    EXPECT_TRUE(disarmed);

    const double speed = sim_s / wall_s;
    printf("vehicle mission: %.0f s simulated from boot to %s in %.1f s wall: %.1fx real time (target %.0fx)%s\n",
           sim_s, disarmed ? "disarm" : "the time limit", wall_s, speed, TARGET_REAL_TIME,
           speed < TARGET_REAL_TIME ? " BELOW TARGET" : "");
    printf("vehicle mission: the flight %.0f s simulated in %.1f s wall (%.1fx); %u main-loop passes, %.1f wall us "
           "per pass\n",
           flight_sim_s, flight_wall_s, flight_sim_s / flight_wall_s, unsigned(passes),
           passes > 0 ? flight_wall_s * 1e6 / double(passes) : 0.0);
    f.board.in_loop([] {
        const NV::PerfInfo &perf = raviri.scheduler.perf_info;
        printf("scheduler (charged time only): load average %.3f; performance record (since the "
               "scheduler's last logging pass) %u loops, longest %u us, %u long-running\n",
               double(raviri.scheduler.load_average()), unsigned(perf.get_num_loops()), unsigned(perf.get_max_time()),
               unsigned(perf.get_num_long_running()));
        ExpandingString report;
        raviri.scheduler.task_info(report);
        printf("%s", report.get_string() != nullptr ? report.get_string() : "");
    });
}

// The vehicle rig reports its failures through the test framework, so the flight runs as
// one test of it, on a boot of its own in a fresh process.
TEST(VehicleMissionBench, FiveMinuteMissionFromBootToDisarm)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed for the log's card";
    }
    sim::board::testing::TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}, {"SCHED_OPTIONS", 1}});
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] { fly(dir.path()); }));
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
