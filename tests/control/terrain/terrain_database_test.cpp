// The terrain database on the core test board without a card: the grid's geometry, the
// interpolated heights, the cache's eviction, the home height, the height above terrain,
// the reference offset and the pre-arm text.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "tests/control/terrain/terrain_board.h"

namespace {

using terrain_test::FakeVehicle;
using terrain_test::n47e008;
using terrain_test::param;
using terrain_test::s36e149;

// lround takes the nearest 1e-7 degree, where a plain cast would cut towards zero and could leave
// a position one unit off the degree line it is meant to lie on.
Location at_degrees(double lat, double lng)
{
    return Location(int32_t(lround(lat * 1e7)), int32_t(lround(lng * 1e7)), 0, Location::AltFrame::ABSOLUTE);
}

// Takes the degree square that calculate_grid_info puts the position in and formats its name. A
// name such as S36E149.DAT needs 12 bytes with its terminator, so 16 are enough.
std::string file_of(NV_Terrain &terrain, const Location &loc)
{
    NV_Terrain::grid_info info;
    terrain.calculate_grid_info(loc, info);
    char name[16];
    NV_Terrain::file_name(name, sizeof(name), info.lat_degrees, info.lon_degrees);
    return name;
}

// The text sender's lambda captures nothing, so the list it fills has to be reachable without a
// capture. As a static it also outlives the vehicle and the database of one run.
std::vector<std::string> &texts()
{
    static std::vector<std::string> list;
    return list;
}

// The database with the fake vehicle on a freshly booted core test board.
void with_database(const std::function<void(NV_Terrain &, FakeVehicle &)> &body)
{
    terrain_test::on_board([&] {
        // Cleared before the sender is installed, so a test sees just the texts of its own run.
        texts().clear();
        // Severity and text are joined into one string, so a test compares both at once, as in "4
        // Terrain: clamping offset 84 to 30".
        NV_HAL::set_gcs_text_sender([](uint8_t severity, const char *text) {
            texts().push_back(std::to_string(severity) + " " + text);
        });
        // Declared before the database, which is given its address: locals are destroyed in
        // reverse order, so the vehicle outlives the database.
        FakeVehicle vehicle;
        NV_Terrain terrain;
        terrain.set_links(&vehicle);
        body(terrain, vehicle);
        NV_HAL::set_gcs_text_sender(nullptr);
    });
}

// South and west coordinates tell rounding down from rounding towards zero: -33.5 belongs to S34,
// not S33, and -0.5 to W001, not W000. A position exactly on a degree line, -35.0, stays in the
// square that starts there.
TEST(TerrainGrid, DegreeSquaresRoundTowardsMinusInfinity)
{
    NV_Terrain terrain;
    const struct {
        Location loc;
        const char *file;
    } cases[] = {
        {s36e149(), "S36E149.DAT"},
        {n47e008(), "N47E008.DAT"},
        {at_degrees(-33.5, 151.2), "S34E151.DAT"},
        {at_degrees(-35.0, 149.0), "S35E149.DAT"},
        {at_degrees(12.25, -0.5), "N12W001.DAT"},
        {at_degrees(-0.1, -120.3), "S01W121.DAT"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_of(terrain, c.loc), c.file);
    }
}

TEST(TerrainGrid, PositionsFallIntoBlocksThatOverlapByFourPoints)
{
    NV_Terrain terrain;
    // 2,450 m north and 2,850 m east of the square's corner at 100 m: point (24, 28),
    // which starts block (1, 1).
    Location sw = at_degrees(47.0, 8.0);
    Location p = sw;
    p.offset(2450.0f, 2850.0f);
    NV_Terrain::grid_info info;
    terrain.calculate_grid_info(p, info);
    EXPECT_EQ(info.grid_idx_x, 1);
    EXPECT_EQ(info.grid_idx_y, 1);
    EXPECT_EQ(info.idx_x, 0);
    EXPECT_EQ(info.idx_y, 0);
    EXPECT_NEAR(info.frac_x, 0.5f, 0.02f);
    EXPECT_NEAR(info.frac_y, 0.5f, 0.02f);
    Location corner = sw;
    corner.offset(2400.0f, 2800.0f);
    // grid_lat and grid_lon are the block's south-west corner, not the position asked about. The
    // tolerance of 2 is in units of 1e-7 degree, about 2 cm.
    EXPECT_NEAR(info.grid_lat, corner.lat, 2);
    EXPECT_NEAR(info.grid_lon, corner.lng, 2);

    // The slot: row-major over the square's blocks, (east blocks x idx_x + idx_y) x 2048.
    terrain::grid_block block{};
    block.lat_degrees = 47;
    block.lon_degrees = 8;
    block.grid_idx_x = 3;
    block.grid_idx_y = 5;
    const Location west = at_degrees(47.0, 8.0);
    Location east = at_degrees(47.0, 9.0);
    east.offset(0.0f, 6400.0f);
    // The cast drops the part block. A degree of longitude at 47 north is about 76 km; with the
    // extra 6.4 km and 2.8 km per block that gives 29. The slot below is then 29 x 3 + 5 = 92, at
    // byte 188416.
    const uint32_t east_blocks = uint32_t(west.get_distance_NE(east).y / 2800.0f);
    EXPECT_EQ(east_blocks, 29u);
    EXPECT_EQ(terrain.file_offset(block), (east_blocks * 3 + 5) * 2048u);
}

// One block is filled from a closed-form height, then sampled between its grid points and compared
// with the same function. One place is south of the equator and one north, so latitudes of both
// signs go through the grid arithmetic.
TEST(TerrainDatabase, InterpolatesBetweenGridPoints)
{
    for (const Location &place : {s36e149(), n47e008()}) {
        with_database([&](NV_Terrain &terrain, FakeVehicle &) {
            const gcs_test::TerrainFunction height = terrain_test::closed_form(place);
            gcs_test::fill_block(terrain, height, place);
            NV_Terrain::grid_info info;
            terrain.calculate_grid_info(place, info);
            // Positions measured from the degree square's corner, as the grid is.
            const Location square(int32_t(info.lat_degrees) * 10000000, int32_t(info.lon_degrees) * 10000000, 0,
                                  Location::AltFrame::ABSOLUTE);
            // The vector from the square's corner to the block's, x north and y east. Each sample
            // adds its own offset to it and moves from the square's corner in a single step.
            const Vector2f to_block =
                square.get_distance_NE(Location(info.grid_lat, info.grid_lon, 0, Location::AltFrame::ABSOLUTE));
            const Location corner(info.grid_lat, info.grid_lon, 0, Location::AltFrame::ABSOLUTE);
            float worst = 0.0f;
            float sum_squares = 0.0f;
            int samples = 0;
            // The ranges stay inside the 2400 m by 2800 m that this block alone answers for. Steps
            // of 171 m and 193 m are no multiples of the 100 m spacing, so the samples fall at
            // many different fractions between the points.
            for (float north = 13.0f; north < 2390.0f; north += 171.0f) {
                for (float east = 7.0f; east < 2790.0f; east += 193.0f) {
                    Location p = square;
                    p.offset(to_block.x + north, to_block.y + east);
                    float h = 0.0f;
                    ASSERT_TRUE(terrain.height_amsl(p, h, false)) << north << " " << east;
                    worst = fmaxf(worst, fabsf(h - height(p)));
                    sum_squares += (h - height(p)) * (h - height(p));
                    samples++;
                }
            }
            // Stored heights are whole metres, so rounding alone puts a point up to 0.5 m off. The
            // root mean square bounds the typical error, and the worst sample has its own wider
            // limit.
            EXPECT_LT(sqrtf(sum_squares / float(samples)), 0.5f);
            EXPECT_LT(worst, terrain_test::HEIGHT_TOLERANCE);
            // Beyond the block the cache has nothing yet.
            Location outside = corner;
            // 50 m south of the corner is already another block's ground, although the nearest
            // points of this one are cached.
            outside.offset(-50.0f, 0.0f);
            float h;
            EXPECT_FALSE(terrain.height_amsl(outside, h, false));
        });
    }
}

TEST(TerrainDatabase, MissEvictsTheLeastRecentlyUsedOfTwelveBlocks)
{
    with_database([](NV_Terrain &terrain, FakeVehicle &) {
        const Location base = n47e008();
        const gcs_test::TerrainFunction height = terrain_test::closed_form(base);
        // Thirteen blocks in a row to the east, 2.8 km apart.
        std::vector<Location> blocks;
        for (int i = 0; i < 13; i++) {
            Location p = base;
            p.offset(0.0f, 2800.0f * float(i));
            blocks.push_back(p);
        }
        float h;
        for (int i = 0; i < 12; i++) {
            gcs_test::fill_block(terrain, height, blocks[size_t(i)]);
            // Time passes between the fills so that the blocks' last uses differ and the order of
            // eviction is definite.
            hal.scheduler->delay(2);
        }
        EXPECT_TRUE(terrain.height_amsl(blocks[0], h, false));  // block 0 is now the newest
        uint16_t pending, loaded;
        terrain.get_statistics(pending, loaded);
        // Statistics count the 4 by 4 point pieces that blocks are filled in: 28 x 32 / 16 = 56 a
        // block, so 672 for a full cache.
        EXPECT_EQ(loaded, 12 * 56);
        EXPECT_FALSE(terrain.height_amsl(blocks[12], h, false));  // takes block 1's entry
        for (int i = 0; i < 12; i++) {
            // Block 1 is skipped by the short circuit. Looking it up here would evict block 2, by
            // then the oldest, whose own lookup would evict block 3, and so on down the row.
            EXPECT_TRUE(i == 1 || terrain.height_amsl(blocks[size_t(i)], h, false)) << i;
        }
        // (A lookup of the evicted block takes an entry again, so it comes last.)
        EXPECT_FALSE(terrain.height_amsl(blocks[1], h, false));
    });
}

TEST(TerrainDatabase, HomeHeightIsUsedOnlyOnceCached)
{
    with_database([](NV_Terrain &terrain, FakeVehicle &vehicle) {
        float h = -1.0f;
        // Nothing cached yet: latitude 0, longitude 0 has no terrain either.
        EXPECT_FALSE(terrain.height_amsl(Location(), h, false));
        const Location home = s36e149();
        vehicle.home = home;
        vehicle.have_home = true;
        const gcs_test::TerrainFunction height = terrain_test::closed_form(home);
        gcs_test::fill_block(terrain, height, home);
        terrain.update();
        hal.scheduler->delay(2);
        ASSERT_TRUE(terrain.height_amsl(home, h, false));
        EXPECT_NEAR(h, height(home), terrain_test::HEIGHT_TOLERANCE);
        // Twelve other blocks push home's out of the cache; its height stays known.
        for (int i = 1; i <= 12; i++) {
            // Steps of 3000 m are longer than the 2400 m between blocks, so no two of these
            // positions share one. With home's that makes thirteen blocks for twelve entries.
            Location p = home;
            p.offset(3000.0f * float(i), 0.0f);
            gcs_test::fill_block(terrain, height, p);
            hal.scheduler->delay(2);
        }
        // One metre away is no longer home's exact position, so the remembered height does not
        // answer and the miss proves that home's block has left the cache.
        Location next_to_home = home;
        next_to_home.offset(1.0f, 0.0f);
        EXPECT_FALSE(terrain.height_amsl(next_to_home, h, false));
        float cached = 0.0f;
        EXPECT_TRUE(terrain.height_amsl(home, cached, false));
        EXPECT_NEAR(cached, height(home), terrain_test::HEIGHT_TOLERANCE);
    });
}

TEST(TerrainDatabase, HeightAboveTerrainExtrapolatesFromTheLastHeightFound)
{
    with_database([](NV_Terrain &terrain, FakeVehicle &vehicle) {
        Location where = s36e149();  // 584 m
        vehicle.location = where;
        vehicle.have_location = true;
        float above = 0.0f;
        EXPECT_FALSE(terrain.height_above_terrain(above, false));
        ASSERT_TRUE(terrain.height_above_terrain(above, true));
        EXPECT_FLOAT_EQ(above, 584.0f);  // no terrain ever found: 0
        // Those who steer by it get no height from sea level.
        EXPECT_FALSE(terrain.height_above_known_terrain(above));

        const gcs_test::TerrainFunction height = terrain_test::closed_form(where);
        gcs_test::fill_block(terrain, height, where);
        terrain.update();
        ASSERT_TRUE(terrain.height_above_terrain(above, false));
        EXPECT_NEAR(above, 584.0f - height(where), terrain_test::HEIGHT_TOLERANCE);

        // Flown off into a block without data: the last height found stands in.
        const float last = 584.0f - above;
        where.offset(0.0f, 8000.0f);
        vehicle.location = where;
        EXPECT_FALSE(terrain.height_above_terrain(above, false));
        ASSERT_TRUE(terrain.height_above_terrain(above, true));
        EXPECT_NEAR(above, 584.0f - last, 1e-3f);
        ASSERT_TRUE(terrain.height_above_known_terrain(above));
        EXPECT_NEAR(above, 584.0f - last, 1e-3f);
    });
}

// The offset is the vehicle's altitude less the terrain's 500 m, limited to OFS_MAX either way:
// 507 gives 7, 584 gives 84 and is cut to 30, 470 gives -30 and is cut to -25. At 530.4 the cut is
// just 0.4 m and no text is sent. An OFS_MAX of 0, or moving at 3.5 m/s, leaves no offset at all.
TEST(TerrainDatabase, ReferenceOffsetAtArming)
{
    const struct {
        const char *name;
        float altitude_m;  // the vehicle's; the terrain there is 500 m
        float ofs_max;
        float speed;
        bool valid;
        float offset;
        const char *text;
    } cases[] = {
        {"small offset kept", 507.0f, 30.0f, 0.0f, true, 7.0f, nullptr},
        {"large offset clamped", 584.0f, 30.0f, 0.0f, true, 30.0f, "4 Terrain: clamping offset 84 to 30"},
        {"just within the notice", 530.4f, 30.0f, 0.0f, true, 30.0f, nullptr},
        {"below the terrain", 470.0f, 25.0f, 0.0f, true, -25.0f, "4 Terrain: clamping offset -30 to -25"},
        {"offset switched off", 584.0f, 0.0f, 0.0f, false, 0.0f, nullptr},
        {"moving too fast", 507.0f, 30.0f, 3.5f, false, 0.0f, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        with_database([&](NV_Terrain &terrain, FakeVehicle &vehicle) {
            param<NV_Float>(terrain, "OFS_MAX").set(c.ofs_max);
            Location where = s36e149();
            vehicle.at_home(where);
            vehicle.velocity = Vector3f(c.speed, 0.0f, 0.0f);
            // Flat terrain at 500 m.
            gcs_test::fill_block(terrain, [](const Location &) { return 500.0f; }, where);
            where.alt = int32_t(c.altitude_m * 100.0f);
            // The case's altitude, in centimetres, is in place before the reference is taken;
            // at_home was given the place with its own altitude.
            vehicle.location = where;
            terrain.set_reference_location();
            terrain.update();
            float corrected = 0.0f;
            float plain = 0.0f;
            Location elsewhere = where;
            // Both lookups are at one point away from the reference, so the terrain height cancels
            // out and the difference is the offset alone.
            elsewhere.offset(300.0f, 300.0f);
            ASSERT_TRUE(terrain.height_amsl(elsewhere, corrected, true));
            ASSERT_TRUE(terrain.height_amsl(elsewhere, plain, false));
            EXPECT_NEAR(corrected - plain, c.valid ? c.offset : 0.0f, 0.01f);
            const std::vector<std::string> want = c.text != nullptr ? std::vector<std::string>{c.text}
                                                                    : std::vector<std::string>{};
            // Comparing whole lists also catches a notice sent twice, or one sent when none is
            // due.
            EXPECT_EQ(texts(), want);
        });
    }
}

TEST(TerrainDatabase, PreArmWaitsForTheTerrainUnderTheVehicleAndHome)
{
    with_database([](NV_Terrain &terrain, FakeVehicle &vehicle) {
        char text[50] = {};
        const Location where = s36e149();
        vehicle.at_home(where);
        terrain.update();
        EXPECT_FALSE(terrain.pre_arm_checks(text, sizeof(text)));
        EXPECT_STREQ(text, "waiting for terrain data");
        const gcs_test::TerrainFunction height = terrain_test::closed_form(where);
        // The vehicle's block and the eight around it (the surroundings it may fly into).
        for (int dx = -1; dx <= 1; dx++) {
            for (int dy = -1; dy <= 1; dy++) {
                Location p = where;
                // The steps are 0.7 of a block's full 2800 m by 3200 m, and shorter than the 2400
                // m and 2800 m from one block to the next, so they cannot jump over a neighbour.
                p.offset(1960.0f * float(dx), 2240.0f * float(dy));
                gcs_test::fill_block(terrain, height, p);
                terrain.update();
            }
        }
        // Without a card the writes fail and the blocks stay in the cache only.
        for (int i = 0; i < 50 && !terrain.pre_arm_checks(text, sizeof(text)); i++) {
            terrain.update();
            hal.scheduler->delay(100);
        }
        // Emptied so that a failure below prints the reason of that last check and not one left
        // over from the loop.
        text[0] = '\0';
        EXPECT_TRUE(terrain.pre_arm_checks(text, sizeof(text))) << text;
        EXPECT_EQ(terrain.status(), NV_Terrain::TerrainStatusOK);
    });
}

}  // namespace
