// The vehicle's terrain database flown on the host board: a ground station answers the
// vehicle's TERRAIN_REQUEST with TERRAIN_DATA from a terrain that rises to the north, the
// vehicle reports its height above it, an RTL above terrain and an Auto waypoint in the
// terrain frame hold their heights above it; arming waits for the data they need; with
// TERRAIN_ENABLE 0 the vehicle neither asks for terrain nor answers about it.
// The world's own ground is flat at home's level, so the terrain the vehicle follows is
// the ground station's: heights above it are the world's height truth minus that
// terrain's height at the world's position.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/terrain/terrain_block.h"
#include "tests/gcs/support/terrain_ground_station.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/auto_mission.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using namespace vehicle_test::mav_cmd;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using RTLState = ModeRTL::SubMode;

constexpr uint16_t SET_MESSAGE_INTERVAL = 511;
constexpr uint16_t ARM_DISARM = 400;
// The terrain rises 0.1 m per metre north of home; home lies on it.
constexpr double SLOPE = 0.1;
// Heights travel as whole metres, and the estimate drifts from the truth.
constexpr double HEIGHT_TOLERANCE_M = 1.5;
// Along a slope the height lags the terrain's: about 1.5 s of the descent the slope asks
// for at the return's 5 m/s.
constexpr double FOLLOWING_TOLERANCE_M = 2.0;

// The ground station's terrain side: it answers the vehicle's TERRAIN_REQUESTs as they
// arrive, a few sub-grids per step as a radio link would carry them.
class TerrainStation {
public:
    explicit TerrainStation(VehicleBoard &board) : board(board) {}

    // From now on the vehicle asks at 5 Hz and every request is answered from the
    // terrain through home.
    void start()
    {
        board.in_loop([&] { home = raviri.ahrs.get_home(); });
        ASSERT_EQ(send_command(board, SET_MESSAGE_INTERVAL, float(MAVLINK_MSG_ID_TERRAIN_REQUEST), 200000),
                  MAV_RESULT_ACCEPTED);
        board.each_step = [this] { step(); };
    }

    // The terrain's height (m above mean sea level) at `p`.
    float height_amsl(const Location &p) const
    {
        return float(home.alt * 0.01 + SLOPE * double(home.get_distance_NE(p).x));
    }

    // True once the database holds every sub-grid it asked for.
    bool loaded() const
    {
        uint16_t pending = 0;
        uint16_t loaded = 0;
        raviri.terrain.get_statistics(pending, loaded);
        return pending == 0 && loaded > 0;
    }

    size_t answered = 0;

private:
    void step()
    {
        const std::vector<mavlink_terrain_request_t> requests =
            board.gcs.all<mavlink_terrain_request_t>(MAVLINK_MSG_ID_TERRAIN_REQUEST);
        // A helper that cleared the peer's frames starts the count again.
        seen = std::min(seen, requests.size());
        for (; seen < requests.size(); seen++) {
            const mavlink_terrain_request_t &r = requests[seen];
            for (uint8_t bit = 0; bit < terrain::SUBGRIDS; bit++) {
                if ((r.mask & (uint64_t(1) << bit)) != 0) {
                    queue.push_back(gcs_test::terrain_data([this](const Location &p) { return height_amsl(p); },
                                                           r.lat, r.lon, r.grid_spacing, bit));
                }
            }
        }
        for (int i = 0; i < 4 && !queue.empty(); i++) {
            board.gcs.send(board.now(), MAVLINK_MSG_ID_TERRAIN_DATA, queue.front());
            queue.erase(queue.begin());
            answered++;
        }
    }

    VehicleBoard &board;
    Location home;
    size_t seen = 0;
    std::vector<mavlink_terrain_data_t> queue;
};

// The world's height above the station's terrain below it, m.
double height_above_terrain_m(Flight &f)
{
    return f.height_m() - SLOPE * f.world().state().position_ned.x;
}

double distance_from_home_m(Flight &f)
{
    const sim::world::Vec3 &p = f.world().state().position_ned;
    return hypot(p.x, p.y);
}

// Arming with the checks asks for the terrain data that is not there yet: refused with the
// database's pre-arm text.
void arming_waits_for_terrain(Flight &f)
{
    ASSERT_NE(send_command(f.board, ARM_DISARM, 1), MAV_RESULT_ACCEPTED);
    f.board.run(200 * MS);
    const std::vector<std::string> texts = status_texts(f.board.gcs);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string &t) { return t == "Arm: waiting for terrain data"; }))
        << all_heard(f.board.gcs);
    EXPECT_FALSE(raviri.motors->armed());
}

// In Loiter, `north_m` out with the pitch stick, then stopped.
void fly_north(Flight &f, double north_m)
{
    ASSERT_TRUE(enter(f, Mode::Number::LOITER));
    f.sticks(0, -1, 0.5, 0);
    ASSERT_TRUE(f.board.run_until([&] { return f.world().state().position_ned.x > north_m - 8.0; }, 30 * SECOND));
    f.sticks(0, 0, 0.5, 0);
    ASSERT_TRUE(f.board.run_until([&] { return f.ground_speed_mps() < 0.2 && fabs(f.climb_mps()) < 0.2; },
                                  20 * SECOND));
}

// RTL_ALT_TYPE 1 with the database as the terrain source, on a board without a card (the
// database holds what the ground station sends): arming waits for the data; 50 m north
// at 12 m above home (7 m above the terrain) the vehicle reports its height above the
// terrain; the return climbs to RTL_ALT above the terrain and follows the terrain down
// to home at RTL_ALT (above home it would have held 15 m, 10 m above the terrain there).
TEST(TerrainFlight, RtlHoldsItsAltitudeAboveTheGroundStationsTerrain)
{
    TempDir dir;
    store_params(dir.path(), {{"RTL_ALT_TYPE", 1}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arming_waits_for_terrain(f);

        TerrainStation station(f.board);
        station.start();
        ASSERT_TRUE(f.board.run_until([&] { return station.loaded(); }, 60 * SECOND));
        f.arm();
        ASSERT_TRUE(f.take_off_to(12.0));
        fly_north(f, 50.0);
        ASSERT_GT(f.world().state().position_ned.x, 40.0);

        // The report of the terrain message: the height above the terrain at the vehicle.
        f.board.gcs.clear();
        ASSERT_TRUE(f.board.run_until(
            [&] { return !f.board.gcs.all<mavlink_terrain_report_t>(MAVLINK_MSG_ID_TERRAIN_REPORT).empty(); },
            2 * SECOND));
        const mavlink_terrain_report_t report =
            f.board.gcs.all<mavlink_terrain_report_t>(MAVLINK_MSG_ID_TERRAIN_REPORT).back();
        EXPECT_NEAR(report.current_height, height_above_terrain_m(f), HEIGHT_TOLERANCE_M);
        EXPECT_NEAR(report.terrain_height - raviri.ahrs.get_home().alt * 0.01f,
                    SLOPE * f.world().state().position_ned.x, HEIGHT_TOLERANCE_M);
        EXPECT_EQ(report.pending, 0);

        ASSERT_TRUE(enter(f, Mode::Number::RTL));
        f.board.run(200 * MS);
        ASSERT_EQ(raviri.mode_rtl.return_target().get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
        EXPECT_EQ(raviri.mode_rtl.return_target().alt, 1500);

        // Along the return, once climbed: RTL_ALT above the terrain, so lower above home
        // as the terrain falls towards it.
        double worst = 0;
        double highest_above_home = 0;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                if (raviri.mode_rtl.state() == RTLState::ReturnLeg && distance_from_home_m(f) > 5.0) {
                    worst = fmax(worst, fabs(height_above_terrain_m(f) - 15.0));
                    highest_above_home = fmax(highest_above_home, f.height_m());
                }
                return raviri.mode_rtl.state() == RTLState::LoiterAtHome;
            },
            60 * SECOND));
        EXPECT_LT(worst, FOLLOWING_TOLERANCE_M);
        EXPECT_GT(highest_above_home, 15.0 + SLOPE * 40.0);
        EXPECT_NEAR(f.height_m(), 15.0, HEIGHT_TOLERANCE_M);
        EXPECT_LT(distance_from_home_m(f), 2.0);
        EXPECT_FALSE(raviri.failsafe.terrain);
        EXPECT_GT(station.answered, 0u);
    }));
}

// A mission with a waypoint in the terrain frame: arming waits for its terrain, then Auto
// flies it 10 m above the terrain 50 m north (15 m above home).
TEST(TerrainFlight, AutoFliesAWaypointAboveTheTerrain)
{
    TempDir dir;
    store_params(dir.path(), {{"FLTMODE5", 3}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        const Location home = start_at_home(f);
        mavlink_mission_item_int_t waypoint = mission_item(NAV_WAYPOINT, home, 50, 0, 10);
        waypoint.frame = FRAME_GLOBAL_TERRAIN_ALT;
        mavlink_mission_item_int_t takeoff = mission_command(NAV_TAKEOFF);
        takeoff.z = 5;
        ASSERT_EQ(upload_mission(f.board, {takeoff, waypoint}), MISSION_ACCEPTED);
        arming_waits_for_terrain(f);

        TerrainStation station(f.board);
        station.start();
        f.arm();
        ASSERT_TRUE(f.switch_to(SwitchPosition(AUTO_POS), Mode::Number::AUTO));
        f.sticks(0, 0, 0.5, 0);

        const auto reached = [&](uint16_t seq) {
            for (const mavlink_mission_item_reached_t &m :
                 f.board.gcs.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED)) {
                if (m.seq == seq) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(f.board.run_until([&] { return reached(2); }, 60 * SECOND)) << all_heard(f.board.gcs);
        f.board.run(SECOND);
        EXPECT_NEAR(f.world().state().position_ned.x, 50.0, 2.0);
        EXPECT_NEAR(height_above_terrain_m(f), 10.0, HEIGHT_TOLERANCE_M);
        EXPECT_NEAR(f.height_m(), 10.0 + SLOPE * 50.0, HEIGHT_TOLERANCE_M);
        EXPECT_FALSE(raviri.failsafe.terrain);
    }));
}

// With TERRAIN_ENABLE 0 the terrain message sends nothing, a TERRAIN_CHECK goes
// unanswered and the database stays disabled.
TEST(TerrainFlight, DisabledDatabaseStaysSilent)
{
    TempDir dir;
    store_params(dir.path(), {{"TERRAIN_ENABLE", 0}});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        ASSERT_EQ(send_command(f.board, SET_MESSAGE_INTERVAL, float(MAVLINK_MSG_ID_TERRAIN_REQUEST), 200000),
                  MAV_RESULT_ACCEPTED);
        mavlink_terrain_check_t check{};
        check.lat = raviri.current_loc.lat;
        check.lon = raviri.current_loc.lng;
        f.board.gcs.send(f.board.now(), MAVLINK_MSG_ID_TERRAIN_CHECK, check);
        f.board.run(3 * SECOND);
        EXPECT_EQ(f.board.gcs.count(MAVLINK_MSG_ID_TERRAIN_REQUEST), 0u);
        EXPECT_EQ(f.board.gcs.count(MAVLINK_MSG_ID_TERRAIN_REPORT), 0u);
        EXPECT_EQ(raviri.terrain.status(), NV_Terrain::TerrainStatusDisabled);
    }));
}

}  // namespace
