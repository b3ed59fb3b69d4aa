// The terrain under the mission's waypoints and the rally points, fetched from the ground
// station before arming, on the host board with the mission and rally stores.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <utility>
#include <vector>

#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "core/param/param.h"
#include "tests/control/terrain/terrain_board.h"

namespace {

using terrain_test::Bench;
using terrain_test::n47e008;

// Raw storage gives the parameter table below a fixed address at load time, while the objects
// themselves are built later, inside the test on a running board.
alignas(NV_Mission) uint8_t mission_storage[sizeof(NV_Mission)];
alignas(NV_Rally) uint8_t rally_storage[sizeof(NV_Rally)];

const NV_Param::Info var_info[] = {
    {"MIS_", mission_storage, NV_Param::group(NV_Mission::var_info), 0, 10, nv_var_type::GROUP},
    {"RALLY_", rally_storage, NV_Param::group(NV_Rally::var_info), 0, 11, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// Valid only once the test has constructed the object in the storage; the same holds for rally().
NV_Mission &mission() { return *reinterpret_cast<NV_Mission *>(mission_storage); }
NV_Rally &rally() { return *reinterpret_cast<NV_Rally *>(rally_storage); }

// Negative metres go south and west.
Location from_home(float north_m, float east_m)
{
    Location loc = n47e008();
    loc.offset(north_m, east_m);
    return loc;
}

NV_Mission::Mission_Command command(uint16_t id, const Location &loc)
{
    NV_Mission::Mission_Command cmd{};
    cmd.id = id;
    cmd.set_location(loc);
    return cmd;
}

RallyLocation rally_point(const Location &loc) { return {loc.lat, loc.lng, 50, 0, 0, 0}; }

// The blocks asked for so far, by corner.
std::set<std::pair<int32_t, int32_t>> asked(const Bench &b)
{
    // A set folds repeated requests for one block into one entry, so the counts in the test are 0
    // or 1 however often a block was asked for.
    std::set<std::pair<int32_t, int32_t>> out;
    for (const mavlink_terrain_request_t &r : b.station.requests) {
        out.insert({r.lat, r.lon});
    }
    return out;
}

// The corner as the database itself computes it, so that it equals the lat and lon of a request
// exactly and can be looked up in asked().
std::pair<int32_t, int32_t> block_of(NV_Terrain &terrain, const Location &loc)
{
    NV_Terrain::grid_info info;
    terrain.calculate_grid_info(loc, info);
    return {info.grid_lat, info.grid_lon};
}

// The reason for a refusal is written to a local buffer and dropped; the test needs only the
// verdict.
bool armable(Bench &b)
{
    char text[50] = {};
    return b.terrain.pre_arm_checks(text, sizeof(text));
}

TEST(TerrainPreload, WaypointsAndRallyPointsAreFetchedBeforeArming)
{
    terrain_test::on_board([] {
        // Both objects must exist before the parameters are set up and loaded, since the table
        // points into their storage.
        new (mission_storage) NV_Mission;
        new (rally_storage) NV_Rally;
        NV_Param::setup();
        NV_Param::load_all();
        mission().init();
        const Location wp = from_home(9000.0f, 0.0f);
        const Location spline = from_home(0.0f, 12000.0f);
        // More than 20 km from the other places, so its block can't be fetched on their account.
        const Location loiter = from_home(-30000.0f, 0.0f);
        const Location rally0 = from_home(0.0f, -9000.0f);
        const Location rally1 = from_home(-9000.0f, -9000.0f);
        ASSERT_TRUE(mission().clear());
        const NV_Mission::Mission_Command cmds[] = {
            command(16, n47e008()),                                        // home
            command(16, wp),                                               // a waypoint
            command(178, Location()),                                      // a do command
            command(16, Location(0, 0, 2000, Location::AltFrame::ABOVE_HOME)),  // no position
            command(17, loiter),                                           // not a waypoint
            command(82, spline),                                           // a spline waypoint
        };
        for (NV_Mission::Mission_Command cmd : cmds) {
            ASSERT_TRUE(mission().add_cmd(cmd));
        }
        ASSERT_TRUE(rally().append(rally_point(rally0)));
        ASSERT_TRUE(rally().append(rally_point(rally1)));

        // Built after the mission and rally points are stored, so the first preload finds them
        // all.
        Bench b(n47e008());
        // The arming check turning true is the sign that the preload is complete; only then is the
        // list of requests worth judging.
        ASSERT_TRUE(b.run_until([&] { return armable(b); }, 120000));
        const std::set<std::pair<int32_t, int32_t>> blocks = asked(b);
        // Each waypoint's own point and its four corners 10 spacings away.
        for (const Location &p : {wp, spline}) {
            EXPECT_EQ(blocks.count(block_of(b.terrain, p)), 1u);
            for (int corner = 0; corner < 4; corner++) {
                Location c = p;
                // Bearings 45, 135, 225 and 315 degrees; 1000 m along each is about 707 m north or
                // south and 707 m east or west.
                c.offset_bearing(45.0f + 90.0f * float(corner), 1000.0f);
                EXPECT_EQ(blocks.count(block_of(b.terrain, c)), 1u) << corner;
            }
        }
        // Both rally points, the first one too.
        EXPECT_EQ(blocks.count(block_of(b.terrain, rally0)), 1u);
        EXPECT_EQ(blocks.count(block_of(b.terrain, rally1)), 1u);
        EXPECT_EQ(blocks.count(block_of(b.terrain, loiter)), 0u);

        // A changed mission is preloaded again.
        const Location added = from_home(20000.0f, 20000.0f);
        NV_Mission::Mission_Command more = command(16, added);
        ASSERT_TRUE(mission().add_cmd(more));
        // Five database updates, enough to notice the new command. Without this run and the check
        // after it, run_until could return at once on the old verdict.
        b.run_ms(500);
        EXPECT_FALSE(armable(b));
        ASSERT_TRUE(b.run_until([&] { return armable(b); }, 60000));
        EXPECT_EQ(asked(b).count(block_of(b.terrain, added)), 1u);
    });
}

}  // namespace
