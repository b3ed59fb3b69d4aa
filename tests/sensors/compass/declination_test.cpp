// The declination lookup against its reference values and against the simulated world's
// magnetic model, which the tables are generated from.
#include "sensors/compass/declination.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <random>

#include "sim/world/magnetic_model.h"
#include "tools/declination/declination_grid.h"

namespace {

using sim::world::MagneticField;
using sim::world::MagneticModel;
using T = NV_Declination;

constexpr float GAUSS_TOLERANCE = 0.001f;
constexpr float DEGREE_TOLERANCE = 0.05f;

// Results of one lookup, gathered so that a test can compare the valid flag and the three values
// together.
struct Lookup {
    float intensity;
    float declination;
    float inclination;
    bool valid;
};

Lookup lookup(float lat, float lon)
{
    // Everything starts at zero, so the garbage cases further down see zeros whether the lookup
    // writes them or leaves its outputs alone.
    Lookup l{};
    l.valid = T::get_mag_field_ef(lat, lon, l.intensity, l.declination, l.inclination);
    return l;
}

// Bilinear value of a table over the cell whose south-west corner is (row, col).
float bilinear(const float table[T::LAT_ROWS][T::LON_COLUMNS], int row, int col, float fy, float fx)
{
    // Interpolates along longitude on the cell's two parallels first, then between them along
    // latitude. The cell needs a row and a column after it, so the largest usable corner is two
    // below each table dimension. Fractions outside 0 to 1 are not clamped and extend the cell's
    // slope.
    const float south = table[row][col] * (1 - fx) + table[row][col + 1] * fx;
    const float north = table[row + 1][col] * (1 - fx) + table[row + 1][col + 1] * fx;
    return south * (1 - fy) + north * fy;
}

struct Reference {
    const char *where;
    float lat, lon;
    float intensity, declination, inclination;  // NaN: not given
    bool valid;
};

TEST(Declination, ReferenceValuesAndTheRangesEdges)
{
    // Marks a value with no reference. Any comparison with NaN fails, so such cases have to skip
    // the angle checks.
    const float none = std::numeric_limits<float>::quiet_NaN();
    // The poles and the date line must report invalid and still give a usable intensity.
    // Longitudes -180 and 180 are the same meridian, hence the same 0.3411.
    const Reference cases[] = {
        {"grid point (0, 0)", 0, 0, 0.3194f, -4.1518f, -30.2409f, true},
        {"grid point (40, -90)", 40, -90, 0.523f, -2.0839f, 67.3141f, true},
        {"south pole", -90, 45, 0.5451f, none, none, false},
        {"north pole", 90, -120, 0.5683f, none, none, false},
        {"date line", 0, -180, 0.3411f, none, none, false},
        {"date line east", 0, 180, 0.3411f, none, none, false},
    };
    for (const Reference &c : cases) {
        const Lookup l = lookup(c.lat, c.lon);
        EXPECT_EQ(l.valid, c.valid) << c.where;
        EXPECT_NEAR(l.intensity, c.intensity, GAUSS_TOLERANCE) << c.where;
        // The declination alone decides for both angles, so a row must give both or neither.
        if (!isnan(c.declination)) {
            EXPECT_NEAR(l.declination, c.declination, DEGREE_TOLERANCE) << c.where;
            EXPECT_NEAR(l.inclination, c.inclination, DEGREE_TOLERANCE) << c.where;
        }
    }

    // Over the whole tables.
    const auto span = [](const float table[T::LAT_ROWS][T::LON_COLUMNS], float low, float high, float tol) {
        // The rows lie contiguously in memory, so the table can be searched as one flat run of
        // floats.
        const float *first = &table[0][0];
        const float *last = first + T::LAT_ROWS * T::LON_COLUMNS;
        EXPECT_NEAR(*std::min_element(first, last), low, tol);
        EXPECT_NEAR(*std::max_element(first, last), high, tol);
    };
    // The extremes pin each table's unit and sign as well as its range: a flipped sign would swap
    // the low and high ends.
    span(T::intensity_table, 0.22251f, 0.66921f, GAUSS_TOLERANCE);
    span(T::declination_table, -179.79948f, 178.83401f, DEGREE_TOLERANCE);
    span(T::inclination_table, -87.38955f, 88.39226f, DEGREE_TOLERANCE);
}

TEST(Declination, CellsAndTheirInterpolation)
{
    struct Case {
        const char *what;
        float lat, lon;
        int row, col;  // the cell that must answer
        bool valid;
    };
    // The rows and columns are written out by hand rather than computed, so that the test does not
    // repeat the lookup's own rounding. For -5, -3 the cell starts at -10, -10; truncating toward
    // zero would pick the cell at 0, 0.
    const Case cases[] = {
        {"inside a cell", 23, 47, 11, 22, true},
        {"negative coordinates round down", -5, -3, 8, 17, true},
        {"south edge", -90, 12, 0, 19, false},
        {"north edge", 90, 12, 17, 19, false},
        {"west edge", 33, -180, 12, 0, false},
        {"east edge", 33, 180, 12, 35, false},
        {"beyond the north edge", 95, 12, 17, 19, false},
        {"beyond the south-west corner", -97, -184, 0, 0, false},
    };
    for (const Case &c : cases) {
        // Position within the expected cell, with 10 degree steps from -90 and -180. Latitude 23
        // in row 11 gives (23 - 20) / 10 = 0.3. Latitude 95 in row 17 gives 1.5, so beyond the
        // edge the expected value is extrapolated from the last cell.
        const float fy = (c.lat - (-90.0f + 10.0f * c.row)) / 10.0f;
        const float fx = (c.lon - (-180.0f + 10.0f * c.col)) / 10.0f;
        const Lookup l = lookup(c.lat, c.lon);
        EXPECT_EQ(l.valid, c.valid) << c.what;
        // The tolerances here only leave room for float rounding, since both sides interpolate the
        // same table entries.
        EXPECT_NEAR(l.intensity, bilinear(T::intensity_table, c.row, c.col, fy, fx), 1e-6f) << c.what;
        EXPECT_NEAR(l.declination, bilinear(T::declination_table, c.row, c.col, fy, fx), 1e-4f) << c.what;
        EXPECT_NEAR(l.inclination, bilinear(T::inclination_table, c.row, c.col, fy, fx), 1e-4f) << c.what;
        // The short form must agree with the full lookup even where that one reports invalid.
        EXPECT_FLOAT_EQ(T::get_declination(c.lat, c.lon), l.declination) << c.what;
    }
    // The pole's row is one value.
    EXPECT_FLOAT_EQ(lookup(90, 12).intensity, T::intensity_table[18][19]);

    // Positions that are no place at all.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Unlike 95 degrees, which is extrapolated, these must give zeros. 1e30 is finite but far too
    // large to convert to an integer index.
    const float garbage[][2] = {{nan, 0}, {0, nan}, {inf, 0}, {0, -inf}, {1e30f, 0}, {0, -1e30f}};
    for (const auto &g : garbage) {
        const Lookup l = lookup(g[0], g[1]);
        EXPECT_FALSE(l.valid);
        EXPECT_EQ(l.intensity, 0.0f);
        EXPECT_EQ(l.declination, 0.0f);
        EXPECT_EQ(l.inclination, 0.0f);
    }
}

// The checked-in tables are the model's values at the recorded epoch.
TEST(Declination, TablesAreTheModelAtTheirEpoch)
{
    const MagneticModel &model = MagneticModel::builtin();
    // Stops here if the model did not load, as comparing the tables with it would mean nothing.
    ASSERT_TRUE(model.valid());
    for (int row = 0; row < T::LAT_ROWS; row++) {
        for (int col = 0; col < T::LON_COLUMNS; col++) {
            const MagneticField f = model.field(declination_grid::latitude(row), declination_grid::longitude(col), 0.0,
                                                declination_grid::kEpoch);
            // One gauss is 100000 nT, so 31940 nT becomes 0.3194. The product is formed in double
            // and narrowed last, to match the stored float.
            ASSERT_FLOAT_EQ(T::intensity_table[row][col], float(f.intensity_nt * 1e-5)) << row << "," << col;
            ASSERT_FLOAT_EQ(T::declination_table[row][col], float(f.declination_deg)) << row << "," << col;
            ASSERT_FLOAT_EQ(T::inclination_table[row][col], float(f.inclination_deg)) << row << "," << col;
        }
    }
}

// Between the grid points the lookup stays near the full model. The bounds are the
// largest errors measured over these points (printed), with a little room.
TEST(Declination, InterpolationStaysNearTheModel)
{
    const MagneticModel &model = MagneticModel::builtin();
    // The fixed seed repeats the same points on each run, which the measured bounds below depend
    // on.
    std::mt19937 random(20230130);
    std::uniform_real_distribution<double> latitude(-60.0, 60.0), longitude(-180.0, 180.0);
    double intensity_error = 0, declination_error = 0, inclination_error = 0, vector_error = 0;
    for (int i = 0; i < 20000; i++) {
        const double lat = latitude(random), lon = longitude(random);
        const Location loc(int32_t(lround(lat * 1e7)), int32_t(lround(lon * 1e7)), 0, Location::AltFrame::ABSOLUTE);
        // Reads the position back after rounding to 1e-7 degree, so that the model, the lookup and
        // the field vector are all asked about the same place.
        const double lat_used = loc.lat * 1e-7, lon_used = loc.lng * 1e-7;
        const MagneticField f = model.field(lat_used, lon_used, 0.0, declination_grid::kEpoch);
        const Lookup l = lookup(float(lat_used), float(lon_used));
        ASSERT_TRUE(l.valid);
        intensity_error = std::max(intensity_error, fabs(double(l.intensity) - f.intensity_nt * 1e-5));
        declination_error = std::max(declination_error, fabs(double(l.declination) - f.declination_deg));
        inclination_error = std::max(inclination_error, fabs(double(l.inclination) - f.inclination_deg));

        const Vector3f ga = T::get_earth_field_ga(loc);
        const double dx = double(ga.x) - f.ned_nt.x * 1e-5;
        const double dy = double(ga.y) - f.ned_nt.y * 1e-5;
        const double dz = double(ga.z) - f.ned_nt.z * 1e-5;
        // Length of the difference between the two vectors, so strength and direction count
        // together. Where the field is nearly vertical, a large declination error moves this
        // vector only a little.
        vector_error = std::max(vector_error, sqrt(dx * dx + dy * dy + dz * dz));
    }
    printf("largest interpolation errors within 60 degrees of latitude: intensity %.5f G, declination %.3f deg, "
           "inclination %.3f deg, field vector %.5f G\n",
           intensity_error, declination_error, inclination_error, vector_error);
    // Measured: 0.0056 G, 9.11 deg (near the south magnetic pole, where the declination
    // turns fastest), 1.37 deg and 0.0143 G.
    EXPECT_LT(intensity_error, 0.006);
    EXPECT_LT(declination_error, 9.5);
    EXPECT_LT(inclination_error, 1.5);
    EXPECT_LT(vector_error, 0.015);
}

}  // namespace
