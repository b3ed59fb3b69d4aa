// A whole mission flown on the host board against the world's truth: uploaded through
// the mission protocol, armed once the checks pass, started by the mode switch or by the
// ground station, every command checked against the truth, the return home landing and
// disarming, and the card's log of it.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/arming.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using namespace vehicle_test::mav_cmd;

// What the flights set: Auto on the switch, the mission's messages streamed, a quicker
// circle and a short return.
const std::map<std::string, float> MISSION_PARAMS = {
    {"FLTMODE5", 3},         {"SR0_EXT_STAT", 4},     {"CIRCLE_RATE", 30},   {"RTL_ALT", 1000},
    {"RTL_LOIT_TIME", 1000}, {"LAND_ALT_LOW", 300}, {"LOG_BITMASK", 65535}, {"LOG_DISARMED", 1},
};

struct TruthPoint {
    double north_m, east_m, up_m;
};

TruthPoint truth(Flight &f)
{
    const sim::world::Vec3 &p = f.world().state().position_ned;
    return {p.x, p.y, -p.z};
}

double heading_deg() { return double(raviri.ahrs.yaw_sensor()) * 0.01; }

double angle_between_deg(double a, double b) { return fabs(remainder(a - b, 360.0)); }

// The first flight's mission, placed around home.
std::vector<mavlink_mission_item_int_t> first_mission(const Location &home)
{
    return {
        mission_item(NAV_TAKEOFF, home, 0, 0, 10),                    // 1
        mission_command(DO_CHANGE_SPEED, 1, 3),                       // 2
        mission_item(NAV_WAYPOINT, home, 40, 0, 10),                  // 3
        mission_item(NAV_SPLINE_WAYPOINT, home, 40, 40, 10),          // 4
        mission_item(NAV_WAYPOINT, home, 0, 40, 10, 5),               // 5: 5 s hold
        mission_command(CONDITION_YAW, 180, 45, 0, 0),                // 6
        mission_item(NAV_LOITER_TIME, home, 0, 40, 10, 3),            // 7
        mission_item(DO_SET_ROI, home, 0, 0, 0),                      // 8
        mission_item(NAV_LOITER_TURNS, home, 20, 40, 10, 2, 0, 10),   // 9
        mission_item(NAV_RETURN_TO_LAUNCH, home, 0, 0, 0),            // 10
    };
}

// Where each navigation command of the first mission ends (north, east, up; m from
// home) and how close the truth must be when it completes.
struct Expected {
    uint16_t index;
    TruthPoint at;
    double tolerance_m;
};
const Expected FIRST_MISSION_ENDS[] = {
    {1, {0, 0, 10}, 1.5}, {3, {40, 0, 10}, 1.5}, {4, {40, 40, 10}, 1.5},
    {5, {0, 40, 10}, 1.0}, {7, {0, 40, 10}, 1.0},
};
constexpr TruthPoint CIRCLE_CENTRE = {20, 40, 10};
constexpr double CIRCLE_RADIUS_M = 10;

double distance_m(const TruthPoint &a, const TruthPoint &b)
{
    return sqrt(pow(a.north_m - b.north_m, 2) + pow(a.east_m - b.east_m, 2) + pow(a.up_m - b.up_m, 2));
}

double horizontal_m(const TruthPoint &a, const TruthPoint &b) { return hypot(a.north_m - b.north_m, a.east_m - b.east_m); }

// What the flight saw of the mission, pass by pass.
struct MissionWatch {
    std::map<uint16_t, TruthPoint> ends;  // truth when each navigation command completed
    std::map<uint16_t, double> end_heading_deg;
    double leg_speed_min = 1e9, leg_speed_max = 0;  // on the leg after the speed change
    double circle_radius_error_max = 0;
    double estimated_radius_error_max = 0;
    double circle_swept_rad = 0;
    double roi_heading_error_max = 0;
    double last_circle_angle = NAN;
    uint16_t index = 0;

    void pass(Flight &f)
    {
        const TruthPoint p = truth(f);
        const uint16_t now_index = raviri.mission.get_current_nav_index();
        if (now_index != index) {
            ends[index] = p;
            end_heading_deg[index] = heading_deg();
            index = now_index;
        }
        if (index == 3 && p.north_m > 10 && p.north_m < 30) {
            leg_speed_min = fmin(leg_speed_min, f.ground_speed_mps());
            leg_speed_max = fmax(leg_speed_max, f.ground_speed_mps());
        }
        if (index == 9 && raviri.mode_auto.submode() == ModeAuto::SubMode::Circle) {
            // The radius from a quarter turn on, once the entry's swing has settled.
            if (fabs(circle_swept_rad) > M_PI / 2) {
                circle_radius_error_max = fmax(circle_radius_error_max,
                                               fabs(horizontal_m(p, CIRCLE_CENTRE) - CIRCLE_RADIUS_M));
                const Vector3f e = raviri.inertial_nav.get_position_neu_cm() - raviri.circle_nav->get_center();
                estimated_radius_error_max =
                    fmax(estimated_radius_error_max, fabs(double(Vector2f(e.x, e.y).length()) * 0.01 - CIRCLE_RADIUS_M));
            }
            const double angle = atan2(p.east_m - CIRCLE_CENTRE.east_m, p.north_m - CIRCLE_CENTRE.north_m);
            if (!isnan(last_circle_angle)) {
                circle_swept_rad += remainder(angle - last_circle_angle, 2 * M_PI);
            }
            last_circle_angle = angle;
            const double to_roi = atan2(-p.east_m, -p.north_m) * 180 / M_PI;
            roi_heading_error_max = fmax(roi_heading_error_max, angle_between_deg(heading_deg(), to_roi));
        }
    }
};

// The records of one kind in the log, by time.
std::vector<uint64_t> record_times(const logreader::Log &log, const char *name)
{
    std::vector<uint64_t> times;
    for (const logreader::Record *r : logreader::records_named(log, name)) {
        times.push_back((*r)["TimeUS"].u);
    }
    return times;
}

// The flight after the start: each command against the truth, the ground station's
// view of the mission and the card's log.
void check_first_mission(Flight &f)
{
    MissionWatch watch;
    ASSERT_TRUE(f.board.run_until(
        [&] {
            watch.pass(f);
            return !raviri.motors->armed();
        },
        300 * SECOND));

    for (const Expected &e : FIRST_MISSION_ENDS) {
        ASSERT_EQ(watch.ends.count(e.index), 1u) << e.index;
        EXPECT_LT(distance_m(watch.ends[e.index], e.at), e.tolerance_m) << "command " << e.index;
    }
    // The speed change holds on the next leg; the fixed heading is reached before the
    // loiter ends; the circle keeps its radius for two turns with the nose on the ROI.
    EXPECT_NEAR(watch.leg_speed_min, 3.0, 0.3);
    EXPECT_NEAR(watch.leg_speed_max, 3.0, 0.3);
    EXPECT_LT(angle_between_deg(watch.end_heading_deg[7], 180), 5.0);
    // The circle in the estimate, and in the truth with the estimate's error (GPS) in it.
    EXPECT_LT(watch.estimated_radius_error_max, 0.5);
    EXPECT_LT(watch.circle_radius_error_max, 2.5);
    EXPECT_GT(fabs(watch.circle_swept_rad), 2 * 2 * M_PI - 0.5);
    EXPECT_LT(fabs(watch.circle_swept_rad), 2 * 2 * M_PI + 1.0);
    EXPECT_LT(watch.roi_heading_error_max, 10.0);
    // Home: landed within tolerance, disarmed by the mission's end.
    const TruthPoint landed = truth(f);
    EXPECT_LT(horizontal_m(landed, {0, 0, 0}), 1.5);
    EXPECT_LT(landed.up_m, 0.3);
    EXPECT_EQ(raviri.arming.last_disarm_method(), NV_Arming::Method::MISSION_END);
    EXPECT_FALSE(f.world().crash().crashed());
    f.board.run(2 * SECOND);

    // The ground station: the current command only moves forward through every
    // navigation command, each command is reported reached, the arrivals are texts.
    std::vector<uint16_t> current;
    for (const mavlink_mission_current_t &m : f.board.gcs.all<mavlink_mission_current_t>(MAVLINK_MSG_ID_MISSION_CURRENT)) {
        if (current.empty() || current.back() != m.seq) {
            current.push_back(m.seq);
        }
    }
    EXPECT_EQ(current, (std::vector<uint16_t>{0, 1, 3, 4, 5, 7, 9, 10, 0})) << ::testing::PrintToString(current);
    std::vector<uint16_t> reached;
    for (const mavlink_mission_item_reached_t &m :
         f.board.gcs.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED)) {
        reached.push_back(m.seq);
    }
    EXPECT_EQ(reached, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << ::testing::PrintToString(reached);
    for (int index : {3, 4, 5, 7}) {
        EXPECT_TRUE(heard(f.board, "Reached command #" + std::to_string(index))) << index;
    }

    // The log: armed, then Auto, then the commands in mission order, then the landing
    // event, then disarmed.
    const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
    ASSERT_EQ(log.error, "");
    uint64_t armed_us = 0, disarmed_us = 0;
    for (const logreader::Record *r : logreader::records_named(log, "ARM")) {
        ((*r)["ArmState"].u != 0 ? armed_us : disarmed_us) = (*r)["TimeUS"].u;
    }
    uint64_t auto_us = 0;
    for (const logreader::Record *r : logreader::records_named(log, "MODE")) {
        if ((*r)["Mode"].u == 3) {
            auto_us = (*r)["TimeUS"].u;
        }
    }
    std::vector<uint64_t> cmd_ids;
    for (const logreader::Record *r : logreader::records_named(log, "CMD")) {
        cmd_ids.push_back((*r)["CNum"].u);
        EXPECT_EQ((*r)["CTot"].u, 11u);
    }
    EXPECT_EQ(cmd_ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const std::vector<uint64_t> cmd_us = record_times(log, "CMD");
    const std::vector<uint64_t> landed_us = event_times(log, uint64_t(LogEvent::LAND_COMPLETE));
    ASSERT_FALSE(cmd_us.empty());
    ASSERT_FALSE(landed_us.empty());
    EXPECT_GT(armed_us, 0u);
    EXPECT_LT(armed_us, auto_us);
    EXPECT_LE(auto_us, cmd_us.front());  // MISSION_START starts the first command at once
    EXPECT_LT(cmd_us.back(), landed_us.back());
    EXPECT_LE(landed_us.back(), disarmed_us);
}

// How the flight starts the mission once armed on the ground: the mode switch (with the
// throttle raised), or the ground station's MISSION_START, which needs no throttle.
enum class Start { MODE_SWITCH, MISSION_START };

class AutoFlight : public ::testing::TestWithParam<Start> {};

TEST_P(AutoFlight, FliesTheWholeMissionAndLandsHome)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), MISSION_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.board.start();
        f.board.set_params(FLIGHT_MODES);
        EXPECT_EQ(arm_disarm(f.board, 1), MAV_RESULT_FAILED);  // the estimator converging
        ASSERT_TRUE(f.board.run_until([] { return raviri.position_ok(); }, 60 * SECOND));
        Location home;
        f.board.in_loop([&] { ASSERT_TRUE(raviri.ahrs.get_location(home)); });
        ASSERT_EQ(upload_mission(f.board, first_mission(home)), MISSION_ACCEPTED);
        ASSERT_TRUE(f.board.run_until([&] { return arm_disarm(f.board, 1) == MAV_RESULT_ACCEPTED; }, 60 * SECOND));

        if (GetParam() == Start::MODE_SWITCH) {
            ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
            f.sticks(0, 0, 0.5, 0);
        } else {
            ASSERT_EQ(send_command(f.board, MISSION_START), MAV_RESULT_ACCEPTED);
            EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::AUTO);
            EXPECT_EQ(raviri.control_mode_reason, ModeReason::GCS_REQUEST);
        }
        check_first_mission(f);
    }));
}

INSTANTIATE_TEST_SUITE_P(Starts, AutoFlight, ::testing::Values(Start::MODE_SWITCH, Start::MISSION_START),
                         [](const ::testing::TestParamInfo<Start> &info) {
                             return info.param == Start::MODE_SWITCH ? std::string("ModeSwitch")
                                                                     : std::string("MissionStart");
                         });

}  // namespace
