/*
 * Checks positions stored as integers: latitude and longitude in 1e-7 degrees, altitude in
 * centimetres with a frame that says what it is measured from. Converting between frames goes
 * through shared references for home, origin and terrain, which the fixture attaches before a test
 * and detaches after it. Tests of pure geometry and range checks need no references and do without
 * the fixture. The rest covers distances, bearings, wrapping at the poles and the antimeridian,
 * and the repair of incomplete positions.
 */
#include "core/location/location.h"

#include <gtest/gtest.h>

namespace {

using AltFrame = Location::AltFrame;

// Home, origin and terrain as the estimator and terrain database would give them.
class FakeReferences : public NV_LocationReferences {
public:
    bool home(Location &out) override
    {
        // The output is filled even when the result is false, so a caller must go by the return
        // value alone.
        out = home_loc;
        return home_set;
    }
    bool origin(Location &out) override
    {
        out = origin_loc;
        return origin_set;
    }
    // The position is ignored: the terrain has the same height everywhere.
    bool terrain_height_amsl(const Location &, float &height_m) override
    {
        height_m = terrain_m;
        return terrain_available;
    }

    bool home_set = false;
    Location home_loc{-353632610, 1491652300, 58400, AltFrame::ABSOLUTE};
    bool origin_set = false;
    // The origin lies 400 cm below home, so that mixing up the two references changes the results.
    Location origin_loc{-353630000, 1491650000, 58000, AltFrame::ABSOLUTE};
    bool terrain_available = false;
    float terrain_m = 550.25f;
};

class LocationTest : public ::testing::Test {
protected:
    void SetUp() override { Location::set_references(&refs); }
    // The references are static and point into this fixture, so they must not stay attached once
    // it is gone.
    void TearDown() override { Location::set_references(nullptr); }
    FakeReferences refs;
};

TEST(LocationLayout, ZeroedFieldsAndFrameFlags)
{
    Location loc;
    EXPECT_TRUE(loc.is_zero());
    EXPECT_FALSE(loc.initialised());
    EXPECT_EQ(loc.get_alt_frame(), AltFrame::ABSOLUTE);

    // Set first to show that changing the altitude frame leaves unrelated flags alone.
    loc.flags.loiter_counter_clockwise = 1;
    loc.set_alt_cm(500, AltFrame::ABOVE_TERRAIN);
    EXPECT_EQ(loc.get_alt_frame(), AltFrame::ABOVE_TERRAIN);
    // A terrain altitude counts as relative too, so two flags are set for this frame.
    EXPECT_TRUE(loc.flags.alt_relative && loc.flags.alt_terrain && !loc.flags.alt_origin);
    loc.set_alt_cm(500, AltFrame::ABSOLUTE);
    EXPECT_FALSE(loc.flags.alt_relative || loc.flags.alt_terrain);
    EXPECT_TRUE(loc.flags.loiter_counter_clockwise);
    loc.set_alt_cm(500, AltFrame::ABOVE_ORIGIN);
    EXPECT_EQ(loc.get_alt_frame(), AltFrame::ABOVE_ORIGIN);
    loc.set_alt_cm(500, AltFrame::ABOVE_HOME);
    EXPECT_EQ(loc.get_alt_frame(), AltFrame::ABOVE_HOME);
    EXPECT_TRUE(loc.initialised());
    EXPECT_FALSE(loc.is_zero());
    // the frame flags occupy the low bits of the first byte
    uint8_t byte;
    memcpy(&byte, &loc.flags, 1);
    // Two bits are set: the loiter flag from above and the one flag of the home frame.
    EXPECT_EQ(byte, 0x03);
}

TEST_F(LocationTest, AltitudeConversionsBetweenFrames)
{
    refs.home_set = true;
    refs.origin_set = true;
    refs.terrain_available = true;
    // 1000 cm above home is 1000 + 58400 = 59400 absolute. Less the origin's 58000 that leaves
    // 1400, and less the terrain's 55025 it leaves 4375.
    const Location above_home(0, 0, 1000, AltFrame::ABOVE_HOME);
    int32_t out = 0;
    ASSERT_TRUE(above_home.get_alt_cm(AltFrame::ABSOLUTE, out));
    EXPECT_EQ(out, 59400);
    ASSERT_TRUE(above_home.get_alt_cm(AltFrame::ABOVE_ORIGIN, out));
    EXPECT_EQ(out, 1400);
    ASSERT_TRUE(above_home.get_alt_cm(AltFrame::ABOVE_TERRAIN, out));
    EXPECT_EQ(out, 59400 - 55025);

    // terrain frames truncate to whole centimetres
    refs.terrain_m = 550.255f;
    const Location above_terrain(0, 0, 100, AltFrame::ABOVE_TERRAIN);
    ASSERT_TRUE(above_terrain.get_alt_cm(AltFrame::ABSOLUTE, out));
    EXPECT_EQ(out, 55125);
    ASSERT_TRUE(above_terrain.get_alt_cm(AltFrame::ABOVE_HOME, out));
    EXPECT_EQ(out, 55125 - 58400);

    Location moved = above_home;
    ASSERT_TRUE(moved.change_alt_frame(AltFrame::ABOVE_ORIGIN));
    EXPECT_EQ(moved.alt, 1400);
    EXPECT_EQ(moved.get_alt_frame(), AltFrame::ABOVE_ORIGIN);
}

TEST_F(LocationTest, MissingReferencesFailAndLeaveThingsUntouched)
{
    const Location absolute(0, 0, 1000, AltFrame::ABSOLUTE);
    // An arbitrary start value, which failed conversions must leave in place.
    int32_t out = 77;
    EXPECT_FALSE(absolute.get_alt_cm(AltFrame::ABOVE_HOME, out));
    EXPECT_FALSE(absolute.get_alt_cm(AltFrame::ABOVE_ORIGIN, out));
    EXPECT_FALSE(absolute.get_alt_cm(AltFrame::ABOVE_TERRAIN, out));
    EXPECT_EQ(out, 77);
    // the own frame needs nothing
    EXPECT_TRUE(absolute.get_alt_cm(AltFrame::ABSOLUTE, out));
    EXPECT_EQ(out, 1000);

    const Location above_home(0, 0, 1000, AltFrame::ABOVE_HOME);
    EXPECT_FALSE(above_home.get_alt_cm(AltFrame::ABSOLUTE, out));
    Location moved = above_home;
    EXPECT_FALSE(moved.change_alt_frame(AltFrame::ABSOLUTE));
    EXPECT_EQ(moved.alt, 1000);
    EXPECT_EQ(moved.get_alt_frame(), AltFrame::ABOVE_HOME);

    // With home known, the step to absolute works and only the terrain step fails. The output must
    // still keep its old 1000 and not show the intermediate 59400.
    refs.home_set = true;
    EXPECT_FALSE(above_home.get_alt_cm(AltFrame::ABOVE_TERRAIN, out));
    EXPECT_EQ(out, 1000);
}

TEST(LocationGeometry, DistancesAcrossTheAntimeridianAndNed)
{
    // The two points are 2 units apart across the antimeridian. One unit is about 0.01113 m at the
    // equator, which gives 0.02226 m, positive towards the east.
    const Location a(0, 1799999999, 0, AltFrame::ABSOLUTE);
    const Location b(0, -1799999999, 0, AltFrame::ABSOLUTE);
    EXPECT_NEAR(a.get_distance(b), 0.0222638f, 1e-5f);
    EXPECT_NEAR(a.get_distance_NE(b).y, 0.0222638f, 1e-5f);

    const Location here(-353632610, 1491652300, 1000, AltFrame::ABSOLUTE);
    Location there = here;
    there.offset(30.0f, -40.0f);
    // The 25 m of height do not enter the plain distance, which stays at the 30-40-50 triangle. In
    // NED the z axis points down, so the higher point has z = -25.
    there.alt = 3500;
    EXPECT_NEAR(here.get_distance(there), 50.0f, 0.05f);
    const Vector3f ned = here.get_distance_NED(there);
    EXPECT_NEAR(ned.x, 30.0f, 0.02f);
    EXPECT_NEAR(ned.y, -40.0f, 0.02f);
    EXPECT_EQ(ned.z, -25.0f);
    EXPECT_EQ(here.get_distance_NE_ftype(there), here.get_distance_NE(there));
}

TEST(LocationGeometry, Bearings)
{
    const Location here(-353632610, 1491652300, 0, AltFrame::ABSOLUTE);
    // Bearings are in radians, clockwise from north and not negative: west is 1.5 pi, not -pi/2.
    const struct {
        int32_t dlat, dlng;
        float bearing;
    } cases[] = {{100, 0, 0.0f}, {0, 100, NV_PI_2}, {-100, 0, NV_PI}, {0, -100, 1.5f * NV_PI}};
    for (const auto &c : cases) {
        const Location there(here.lat + c.dlat, here.lng + c.dlng, 0, AltFrame::ABSOLUTE);
        EXPECT_NEAR(here.get_bearing(there), c.bearing, 1e-5f) << c.dlat << "," << c.dlng;
    }
    Location north_east = here;
    // The bearing goes in as degrees here, while get_bearing returns radians.
    north_east.offset_bearing(45.0f, 100.0f);
    EXPECT_NEAR(here.get_bearing(north_east), NV_PI / 4, 0.01f);
    EXPECT_NEAR(here.get_distance(north_east), 100.0f, 0.1f);
}

TEST(LocationGeometry, OffsetsReflectOverPolesAndWrapLongitude)
{
    int32_t lat = 899999990, lng = 100;
    // 10 m is 898 units, so the sum is 900000888. Past the pole it is reflected: 1800000000 -
    // 900000888 = 899999112. The longitude is not turned by 180 degrees.
    Location::offset_latlng(lat, lng, 10.0f, 0.0f);
    EXPECT_EQ(lat, 899999112);
    EXPECT_EQ(lng, 100);

    lat = 0;
    lng = 1799999990;
    // 1 m is 89 whole units at the equator; 1800000079 is beyond 180 degrees and wraps to
    // -1800000000 + 79.
    Location::offset_latlng(lat, lng, 0.0f, 1.0f);
    EXPECT_EQ(lng, -1800000000 + 79);

    EXPECT_EQ(Location::limit_lattitude(-900000010), -899999990);
    EXPECT_EQ(Location::limit_lattitude(900000000), 900000000);
    EXPECT_EQ(Location::wrap_longitude(1800000001LL), -1799999999);
    EXPECT_EQ(Location::wrap_longitude(-1800000001LL), 1799999999);
    // Exactly 180 degrees is in range and is not turned into -180.
    EXPECT_EQ(Location::wrap_longitude(1800000000LL), 1800000000);
    // The result is the first minus the second, the short way round. The plain difference of
    // -3599999998 would not fit in 32 bits.
    EXPECT_EQ(Location::diff_longitude(-1799999999, 1799999999), 2);
    EXPECT_EQ(Location::diff_longitude(1799999999, -1799999999), -2);
    EXPECT_EQ(Location::diff_longitude(100, -100), 200);
    EXPECT_EQ(Location::diff_longitude(-1800000000, 1800000000), 0);

    EXPECT_FLOAT_EQ(Location::longitude_scale(0), 1.0f);
    EXPECT_NEAR(Location::longitude_scale(600000000), 0.5f, 1e-6f);
    // The scale is the cosine of the latitude but is held at 0.01 near the poles, so dividing by
    // it stays finite.
    EXPECT_EQ(Location::longitude_scale(900000000), 0.01f);
}

TEST_F(LocationTest, OriginRelativeVectorsAndConstructor)
{
    const Location loc(-353630000 + 1000, 1491650000, 58500, AltFrame::ABSOLUTE);
    Vector2f ne;
    Vector3f neu;
    EXPECT_FALSE(loc.get_vector_xy_from_origin_NE(ne));
    EXPECT_FALSE(loc.get_vector_from_origin_NEU(neu));
    // Without an origin the horizontal part cannot be placed and stays 0, but the altitude is
    // kept, with 350.7 cut to 350.
    const Location no_origin(Vector3f(1000.0f, 2000.0f, 350.7f), AltFrame::ABOVE_ORIGIN);
    EXPECT_EQ(no_origin.lat, 0);
    EXPECT_EQ(no_origin.lng, 0);
    EXPECT_EQ(no_origin.alt, 350);

    refs.origin_set = true;
    ASSERT_TRUE(loc.get_vector_xy_from_origin_NE(ne));
    // 1000 units of latitude are 1113.19 in centimetres, the unit of these vectors.
    EXPECT_NEAR(ne.x, 1113.1885f, 1e-2f);
    EXPECT_NEAR(ne.y, 0.0f, 1e-6f);
    ASSERT_TRUE(loc.get_vector_from_origin_NEU(neu));
    EXPECT_EQ(neu.z, 500.0f);

    const Location from_origin(Vector3f(1000.0f, -2000.0f, 350.0f), AltFrame::ABOVE_ORIGIN);
    ASSERT_TRUE(from_origin.get_vector_from_origin_NEU(neu));
    // Going through integer coordinates loses up to about one unit, 1.1 cm, hence the tolerance of
    // 2.
    EXPECT_NEAR(neu.x, 1000.0f, 2.0f);
    EXPECT_NEAR(neu.y, -2000.0f, 2.0f);
    EXPECT_EQ(neu.z, 350.0f);
}

TEST(LocationValidity, LatitudeLongitudeChecks)
{
    // The limits themselves are valid. Integer arguments select the overloads in 1e-7 degrees,
    // float arguments those in degrees.
    EXPECT_TRUE(check_latlng(int32_t(900000000), int32_t(-1800000000)));
    EXPECT_FALSE(check_lat(int32_t(900001000)));
    EXPECT_FALSE(check_lng(int32_t(1800001000)));
    EXPECT_TRUE(check_latlng(-90.0f, 180.0f));
    EXPECT_FALSE(check_lat(90.5f));
    EXPECT_FALSE(check_lng(-180.5f));
    EXPECT_FALSE(check_latlng(std::nanf(""), 0.0f));
    const Location bad(950000000, 0, 0, AltFrame::ABSOLUTE);
    EXPECT_FALSE(bad.check_latlng());
}

TEST_F(LocationTest, Sanitize)
{
    const Location fallback(-353632610, 1491652300, 2000, AltFrame::ABOVE_HOME);

    // Latitude and longitude both 0 mean that no position was given, so the default's is taken;
    // the altitude is not 0 and is kept. The return value tells whether something was changed.
    Location empty(0, 0, 500, AltFrame::ABSOLUTE);
    EXPECT_TRUE(empty.sanitize(fallback));
    EXPECT_EQ(empty.lat, fallback.lat);
    EXPECT_EQ(empty.lng, fallback.lng);
    EXPECT_EQ(empty.alt, 500);

    Location valid(-353600000, 1491600000, 1200, AltFrame::ABOVE_HOME);
    EXPECT_FALSE(valid.sanitize(fallback));

    // a zero relative altitude takes the default's, in its own frame
    Location zero_alt(-353600000, 1491600000, 0, AltFrame::ABOVE_HOME);
    EXPECT_TRUE(zero_alt.sanitize(fallback));
    EXPECT_EQ(zero_alt.alt, 2000);
    // when the conversion is impossible the altitude stays
    Location zero_terrain(-353600000, 1491600000, 0, AltFrame::ABOVE_TERRAIN);
    // No references are set in this test, so the default's home altitude cannot be expressed above
    // terrain.
    EXPECT_FALSE(zero_terrain.sanitize(fallback));
    EXPECT_EQ(zero_terrain.alt, 0);

    // One coordinate out of range replaces both, although the longitude of 10 is valid by itself.
    Location beyond(950000000, 10, 100, AltFrame::ABSOLUTE);
    EXPECT_TRUE(beyond.sanitize(fallback));
    EXPECT_EQ(beyond.lat, fallback.lat);
    EXPECT_EQ(beyond.lng, fallback.lng);
}

}  // namespace
