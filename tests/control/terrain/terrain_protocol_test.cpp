// The terrain messages between the database and a ground station that answers every
// request from a closed-form terrain, over the link on the core test board.
#include <gtest/gtest.h>

#include <math.h>

#include <set>
#include <utility>
#include <vector>

#include "tests/control/terrain/terrain_board.h"

namespace {

using terrain_test::Bench;
using terrain_test::n47e008;
using terrain_test::on_bench;
using terrain_test::param;
using terrain_test::s36e149;

constexpr uint32_t SECOND_US = 1000000;

// Having nothing pending doesn't show that anything arrived, so at least one loaded sub-grid is
// required too.
bool settled(Bench &b) { return b.pending() == 0 && b.loaded() > 0; }

TEST(TerrainProtocol, GroundStationFillsTheCacheAtBothPlaces)
{
    for (const Location &place : {s36e149(), n47e008()}) {
        on_bench(place, [&](Bench &b) {
            ASSERT_TRUE(b.run_until([&] { return settled(b); }, 90000));
            // Several report periods of 100 ms, so that the last report was made after the cache
            // had settled.
            b.run_ms(500);
            const mavlink_terrain_report_t last = b.reports().back();
            EXPECT_EQ(last.pending, 0);
            EXPECT_GT(last.loaded, 0);
            // A block has 56 sub-grids, so with none pending the total is a whole number of
            // blocks.
            EXPECT_EQ(last.loaded % 56, 0);
            EXPECT_EQ(last.spacing, 100);
            EXPECT_EQ(last.lat, place.lat);
            EXPECT_NEAR(last.terrain_height, b.height(place), terrain_test::HEIGHT_TOLERANCE);
            // The closed form gives 500 m at its own origin, so the vehicle at 584 m should report
            // about 84 m.
            EXPECT_NEAR(last.current_height, 584.0f - b.height(place), terrain_test::HEIGHT_TOLERANCE);

            // Heights around the vehicle, where the surrounding blocks were loaded.
            for (float north = -1200.0f; north <= 1200.0f; north += 300.0f) {
                // Nine steps north by nine east give 81 points, up to 1.2 km and 1.4 km from the
                // vehicle.
                for (float east = -1400.0f; east <= 1400.0f; east += 350.0f) {
                    Location p = place;
                    p.offset(north, east);
                    float h = 0.0f;
                    ASSERT_TRUE(b.terrain.height_amsl(p, h, false)) << north << " " << east;
                    EXPECT_NEAR(h, b.height(p), terrain_test::HEIGHT_TOLERANCE);
                }
            }

            // Requests at most every 2 s on the channel; each asks for the missing bits.
            const std::vector<uint64_t> times = b.peer.times(MAVLINK_MSG_ID_TERRAIN_REQUEST);
            // One request names one block, and the vehicle's block with the eight around it makes
            // nine.
            ASSERT_GE(times.size(), 9u);
            for (size_t i = 1; i < times.size(); i++) {
                // The 2500 us of slack is one pass of the bench loop, the grain at which messages
                // are sent and seen.
                EXPECT_GE(times[i] - times[i - 1], 2000000u - 2500u);
            }
            for (const mavlink_terrain_request_t &r : b.station.requests) {
                EXPECT_EQ(r.grid_spacing, 100);
                // An empty mask would ask for nothing, and with 56 sub-grids only bits 0 to 55 may
                // be set.
                EXPECT_NE(r.mask, 0u);
                EXPECT_EQ(r.mask >> 56, 0u);
            }
        });
    }
}

TEST(TerrainProtocol, CheckIsAnsweredAndFetchesItsBlock)
{
    on_bench(n47e008(), [](Bench &b) {
        Location far = n47e008();
        // Far outside the blocks around the vehicle, so only the check itself can bring this block
        // into the cache.
        far.offset(15000.0f, -9000.0f);
        mavlink_terrain_check_t check{far.lat, far.lng};
        b.peer.send(MAVLINK_MSG_ID_TERRAIN_CHECK, check);
        b.run_ms(100);
        std::vector<mavlink_terrain_report_t> reports = b.reports();
        ASSERT_FALSE(reports.empty());
        bool answered = false;
        // The vehicle's own periodic reports are in the same list, so the answer is picked out by
        // its position.
        for (const mavlink_terrain_report_t &r : reports) {
            if (r.lat == far.lat && r.lon == far.lng) {
                answered = true;
                EXPECT_EQ(r.spacing, 0);  // not known yet
            }
        }
        EXPECT_TRUE(answered);
        // The block of the check is fetched with the vehicle's.
        ASSERT_TRUE(b.run_until([&] { return settled(b); }, 90000));
        // The first answer, with spacing 0, must not be mistaken for the answer to the second
        // check.
        b.peer.clear();
        b.peer.send(MAVLINK_MSG_ID_TERRAIN_CHECK, check);
        b.run_ms(100);
        reports = b.reports();
        bool known = false;
        for (const mavlink_terrain_report_t &r : reports) {
            if (r.lat == far.lat && r.lon == far.lng) {
                known = r.spacing == 100 && fabsf(r.terrain_height - b.height(far)) < terrain_test::HEIGHT_TOLERANCE;
            }
        }
        EXPECT_TRUE(known);
    });
}

TEST(TerrainProtocol, BadAnswersAreIgnored)
{
    // Each case alters every answer of its run, so a refused kind leaves the loaded count at 0.
    // The margin is inclusive: a corner off by 5 units of 1e-7 degrees, about 6 cm, is taken and 6
    // is not. Grid bits run from 0 to 55, which makes 56 the first one out of range.
    const struct {
        const char *name;
        std::function<void(mavlink_terrain_data_t &)> alter;
        bool taken;
    } cases[] = {
        {"as asked", [](mavlink_terrain_data_t &) {}, true},
        {"corner within the margin", [](mavlink_terrain_data_t &d) { d.lat += 5; }, true},
        {"corner beyond the margin", [](mavlink_terrain_data_t &d) { d.lat += 6; }, false},
        {"other spacing", [](mavlink_terrain_data_t &d) { d.grid_spacing = 200; }, false},
        {"gridbit 56", [](mavlink_terrain_data_t &d) { d.gridbit = 56; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        on_bench(s36e149(), [&](Bench &b) {
            b.station.alter = c.alter;
            // Long enough for a first request and its answers, although requests are 2 s apart.
            b.run_ms(3000);
            ASSERT_FALSE(b.station.requests.empty());
            EXPECT_EQ(b.loaded() > 0, c.taken);
        });
    }
}

TEST(TerrainProtocol, LateAndPartialAnswersConverge)
{
    on_bench(s36e149(), [](Bench &b) {
        // Silent for 5 s, then every other sub-grid of each first answer to a block.
        b.station.answering = false;
        // With no answers the requests go out but nothing may count as loaded.
        b.run_ms(5000);
        const size_t asked = b.peer.count(MAVLINK_MSG_ID_TERRAIN_REQUEST);
        EXPECT_GE(asked, 1u);
        EXPECT_EQ(b.loaded(), 0);
        std::set<std::pair<int32_t, int32_t>> answered_once;
        // True leaves a sub-grid out. With bits taken in rising order, the first answer to a block
        // carries the 28 even bits and bit 55, which is let through because the block is marked
        // just before the return. The other 27 must come from a later request, and that one is
        // answered in full.
        b.station.skip = [&](const mavlink_terrain_request_t &r, uint8_t bit) {
            const std::pair<int32_t, int32_t> key{r.lat, r.lon};
            if (bit == 55) {
                answered_once.insert(key);
            }
            return answered_once.count(key) == 0 && (bit % 2) == 1;
        };
        b.station.answering = true;
        ASSERT_TRUE(b.run_until([&] { return settled(b); }, 120000));
        float h;
        EXPECT_TRUE(b.terrain.height_amsl(s36e149(), h, false));
        EXPECT_NEAR(h, b.height(s36e149()), terrain_test::HEIGHT_TOLERANCE);
    });
}

TEST(TerrainProtocol, OptionBitZeroStopsRequestsButNotReports)
{
    on_bench(s36e149(), [](Bench &b) {
        // The bench has run only 10 ms by now, before the message interval was set, so the count
        // of requests can be held to exactly 0.
        param<NV_Int16>(b.terrain, "OPTIONS").set(1);
        b.run_ms(6000);
        EXPECT_EQ(b.peer.count(MAVLINK_MSG_ID_TERRAIN_REQUEST), 0u);
        // 6 s at 10 Hz makes about 60 reports; 50 leaves room for the start.
        EXPECT_GE(b.reports().size(), 50u);  // with every call
        EXPECT_EQ(b.loaded(), 0);
    });
}

TEST(TerrainProtocol, WithoutAPositionReportsZeroAndAsksForTheCache)
{
    on_bench(s36e149(), [](Bench &b) {
        b.vehicle.have_location = false;
        b.run_ms(3000);
        ASSERT_FALSE(b.reports().empty());
        EXPECT_EQ(b.reports().back().lat, 0);
        EXPECT_EQ(b.reports().back().lon, 0);
        // Home's block is in the cache (from the home height) and gets asked for.
        ASSERT_TRUE(b.run_until([&] { return b.loaded() >= 56 && b.pending() == 0; }, 30000));
        const std::vector<uint64_t> times = b.peer.times(MAVLINK_MSG_ID_TERRAIN_REQUEST);
        for (size_t i = 1; i < times.size(); i++) {
            EXPECT_GE(times[i] - times[i - 1], 2 * SECOND_US - 2500u);
        }
    });
}

TEST(TerrainProtocol, FullBlockIsNotAskedForAgain)
{
    on_bench(n47e008(), [](Bench &b) {
        ASSERT_TRUE(b.run_until([&] { return settled(b); }, 90000));
        const size_t asked = b.peer.count(MAVLINK_MSG_ID_TERRAIN_REQUEST);
        // Room for about five more requests at one every 2 s, so an unchanged count means that
        // none was wanted.
        b.run_ms(10000);
        EXPECT_EQ(b.peer.count(MAVLINK_MSG_ID_TERRAIN_REQUEST), asked);
    });
}

TEST(TerrainProtocol, NoRoomOnTheChannelCountsOutOfSpace)
{
    on_bench(n47e008(), [](Bench &b) {
        b.ports.port[0].tx_capacity = 20;  // less than a request's frame
        // The peer stops reading, so bytes already queued stay there and space doesn't come back.
        b.peer.draining = false;
        // Compared with a starting value, as setting up the link may already have counted some.
        const uint16_t before = b.link().out_of_space_count();
        b.run_ms(3000);
        EXPECT_GT(b.link().out_of_space_count(), before);
        // Room is checked before writing: the message is held back and counted, and nothing is
        // pushed into a full port.
        EXPECT_EQ(b.ports.port[0].overflow, 0u);
    });
}

}  // namespace
