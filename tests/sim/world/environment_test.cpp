/*
 * Checks the simulated surroundings of a vehicle (air, magnetic field and position on the earth)
 * against reference values and against each other. The magnetic tests go in steps: the built-in
 * coefficients are held to published values, the shipped file is held to the built-in model, and a
 * world's field and compass are then held to that same model. Parsing is tested for what it
 * refuses and for leaving the loaded model untouched when it does. Local vectors are north, east,
 * down, so a negative z means height.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "sim/world/atmosphere.h"
#include "sim/world/geodesy.h"
#include "sim/world/magnetic_model.h"
#include "tests/sim/world/world_test_util.h"

namespace sim::world {
namespace {

TEST(Atmosphere, StandardPressuresAndTemperatures) {
  struct Case {
    double altitude_m, pressure_pa, pressure_tolerance, temperature_k;
  };
  // The temperature falls by 6.5 K per km up to 11 km, 288.15 - 71.5 = 216.65, and is then
  // constant up to 20 km.
  const Case cases[] = {
      {0.0, 101325.0, 0.01, 288.15},
      {1000.0, 89874.6, 0.5, 281.65},
      {11000.0, 22632.1, 0.5, 216.65},
      {20000.0, 5474.9, 0.5, 216.65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.altitude_m);
    const AirState a = isa_air(c.altitude_m);
    EXPECT_NEAR(a.pressure_pa, c.pressure_pa, c.pressure_tolerance);
    EXPECT_NEAR(a.temperature_k, c.temperature_k, 1e-9);
  }
  EXPECT_NEAR(isa_air(0.0).density_kg_m3, 1.225, 0.0005);
  // Pressure falls monotonically and continuously across the layer bases.
  EXPECT_NEAR(isa_air(10999.999).pressure_pa, isa_air(11000.0).pressure_pa, 0.01);
  // Heights below sea level are valid input and must give more than the sea level pressure.
  EXPECT_GT(isa_air(-500.0).pressure_pa, 101325.0);
}

// The check values published with the 2020 model (height above the ellipsoid).
TEST(MagneticModel, MatchesThePublishedTestValues) {
  // x, y, z and f are in nT, with x north, y east and z down; the angles are in degrees.
  struct Case {
    double year, height_km, lat, lon, x, y, z, f, incl, decl;
  };
  // The rows for 2022.5 lie between epochs and so also test the yearly change of the coefficients.
  // Longitude 240 shows that field() has to accept values above 180.
  const Case cases[] = {
      {2020.0, 0, 80, 0, 6570.4, -146.3, 54606.0, 55000.1, 83.14, -1.28},
      {2020.0, 0, 0, 120, 39624.3, 109.9, -10932.5, 41104.9, -15.42, 0.16},
      {2020.0, 0, -80, 240, 5940.6, 15772.1, -52480.8, 55120.6, -72.20, 69.36},
      {2020.0, 100, 80, 0, 6261.8, -185.5, 52429.1, 52802.0, 83.19, -1.70},
      {2020.0, 100, 0, 120, 37636.7, 104.9, -10474.8, 39067.3, -15.55, 0.16},
      {2020.0, 100, -80, 240, 5744.9, 14799.5, -49969.4, 52430.6, -72.37, 68.78},
      {2022.5, 0, 80, 0, 6529.9, 1.1, 54713.4, 55101.7, 83.19, 0.01},
      {2022.5, 0, 0, 120, 39684.7, -42.2, -10809.5, 41130.5, -15.24, -0.06},
      {2022.5, 0, -80, 240, 6016.5, 15776.7, -52251.6, 54912.1, -72.09, 69.13},
      {2022.5, 100, 80, 0, 6224.0, -44.5, 52527.0, 52894.5, 83.24, -0.41},
      {2022.5, 100, 0, 120, 37694.0, -35.3, -10362.0, 39092.4, -15.37, -0.05},
      {2022.5, 100, -80, 240, 5815.0, 14803.0, -49755.3, 52235.4, -72.27, 68.55},
  };
  const MagneticModel& model = MagneticModel::builtin();
  ASSERT_TRUE(model.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << " " << c.height_km << " km " << c.lat << " "
                                    << c.lon);
    const MagneticField f = model.field(c.lat, c.lon, c.height_km * 1000.0, c.year);
    // The tolerances are one unit in the last printed digit of the table.
    EXPECT_NEAR(f.ned_nt.x, c.x, 0.1);
    EXPECT_NEAR(f.ned_nt.y, c.y, 0.1);
    EXPECT_NEAR(f.ned_nt.z, c.z, 0.1);
    EXPECT_NEAR(f.intensity_nt, c.f, 0.1);
    EXPECT_NEAR(f.inclination_deg, c.incl, 0.01);
    EXPECT_NEAR(f.declination_deg, c.decl, 0.01);
  }
}

// Gives an empty string when the file cannot be opened, so the caller has to check for that before
// cutting the text up.
std::string shipped_coefficients() {
  std::ifstream in(RAVIRI_WORLD_DATA_DIR "/WMM2020.COF");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MagneticModel, FileLoadsLikeTheBuiltInModel) {
  MagneticModel m;
  ASSERT_TRUE(m.load_file(RAVIRI_WORLD_DATA_DIR "/WMM2020.COF"));
  const MagneticField a = m.field(39.8, -98.6, 563.0, 2023.4);
  const MagneticField b = MagneticModel::builtin().field(39.8, -98.6, 563.0, 2023.4);
  // Compared exactly: the same coefficients through the same arithmetic must not differ even in
  // rounding.
  EXPECT_EQ(a.ned_nt, b.ned_nt);
  EXPECT_FALSE(m.load_file("/nonexistent/model.cof"));
  // A failed load must leave the model loaded earlier usable.
  EXPECT_TRUE(m.valid());
}

TEST(MagneticModel, RejectsMalformedCoefficientsAndKeepsTheModel) {
  const std::string good = shipped_coefficients();
  ASSERT_FALSE(good.empty());
  // The header line with its newline; the cases below put broken terms behind it.
  const std::string first_line = good.substr(0, good.find('\n') + 1);
  // Start of the closing line of nines; cutting the text here leaves every term but no end mark.
  const size_t end = good.find("9999");
  const size_t header = first_line.size();
  const std::string first_term = good.substr(header, good.find('\n', header) + 1 - header);
  const std::string cases[] = {
      "",
      "garbage\n",
      first_line,                                          // no coefficients, no end
      good.substr(0, end),                                 // no end line
      first_line + "  1  2  1.0 2.0 0.0 0.0\n999999999999\n",  // m > n
      first_line + " 13  0  1.0 0.0 0.0 0.0\n999999999999\n",  // degree too high
      first_line + "  1  0  1.0 0.0 0.0\n999999999999\n",      // a field missing
      first_line + "  1  0  1.0x 0.0 0.0 0.0\n999999999999\n",
      first_line + "  1  0  1.0 0.0 0.0 0.0 7\n999999999999\n",
      first_line + "  1  0  nan 0.0 0.0 0.0\n999999999999\n",
      good.substr(0, good.find("\n  2  0")) + "\n999999999999\n",  // missing terms
      first_line + first_term + good.substr(header),  // a term twice
      std::string("\x01\xff\x7f\n\n\x80", 6),
  };
  MagneticModel m;
  // A good model is loaded first, so that the field at one place can show whether any rejected
  // text changed it. A parser that stored terms as it read them would fail the last check.
  ASSERT_TRUE(m.parse(good));
  const MagneticField before = m.field(10, 20, 0, 2021);
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(m.parse(text));
  }
  EXPECT_EQ(m.field(10, 20, 0, 2021).ned_nt, before.ned_nt);
}

TEST(MagneticModel, WorldFieldAtHomeIsTheModelsFieldInTheBodyFrame) {
  WorldOptions o;
  o.home.heading_deg = 90.0;
  auto w = make_world(o);
  const MagneticField& f = w->earth_field();
  // Uses the world's own altitude and year, so that only its use of the model is under test and
  // not its choice of place or date.
  const MagneticField expected = MagneticModel::builtin().field(
      o.home.lat_deg, o.home.lon_deg, w->location().alt_m, w->year());
  EXPECT_NEAR(f.declination_deg, expected.declination_deg, 1e-9);
  EXPECT_GT(f.intensity_nt, 45000.0);  // mid-latitude field strength
  // Nose east: the body x axis reads the east component, body y the south one.
  WorldOptions quiet = o;
  // With all compass parameters zero the reading is the bare field and can be compared closely.
  quiet.compasses = {CompassParams{{}, 0.0, {}}};
  auto q = make_world(quiet);
  Vec3 body;
  ASSERT_TRUE(q->compass(0, body));
  EXPECT_NEAR(body.x, f.ned_nt.y, 1e-6);
  // With the nose east the right side points south, which is minus north.
  EXPECT_NEAR(body.y, -f.ned_nt.x, 1e-6);
  EXPECT_NEAR(body.z, f.ned_nt.z, 1e-6);
}

TEST(Geodesy, LocalOffsetsMapToWgs84AndBack) {
  const Home home;
  const Geodetic north = ned_to_geodetic(home, {1000, 0, 0});
  // 50 m up is -50 in the down axis, hence the altitude check of home + 50.
  const Geodetic east = ned_to_geodetic(home, {0, 1000, -50});
  // About 111 km per degree of latitude and 85.5 km per degree of longitude at 39.8 N.
  EXPECT_NEAR((north.lat_deg - home.lat_deg) * 111030.0, 1000.0, 2.0);
  EXPECT_NEAR((east.lon_deg - home.lon_deg) * 85560.0, 1000.0, 3.0);
  EXPECT_DOUBLE_EQ(east.alt_m, home.alt_m + 50.0);
  const Vec3 back = geodetic_to_ned(home, east);
  EXPECT_NEAR(back.x, 0.0, 1e-6);
  EXPECT_NEAR(back.y, 1000.0, 1e-6);
  EXPECT_NEAR(back.z, -50.0, 1e-9);
  // Across the date line.
  Home pacific;
  pacific.lon_deg = 179.999;
  // 1000 m is about 0.0117 degrees here, so 179.999 becomes 180.0107 and must wrap to about
  // -179.989. Without the wrap the value would stay positive and fail.
  EXPECT_LT(ned_to_geodetic(pacific, {0, 1000, 0}).lon_deg, -179.98);
}

TEST(Geodesy, DecimalYear) {
  EXPECT_DOUBLE_EQ(decimal_year(0), 1970.0);
  EXPECT_DOUBLE_EQ(decimal_year(1577836800), 2020.0);          // 1 Jan 2020
  // January to May have 151 days in 2023, and noon adds a half. The July case counts 182 days,
  // with 29 in February, over a year of 366.
  EXPECT_NEAR(decimal_year(1685620800), 2023.0 + 151.5 / 365.0, 1e-9);  // 1 Jun 2023 noon
  EXPECT_NEAR(decimal_year(1593561600), 2020.0 + 182.0 / 366.0, 1e-9);  // 1 Jul 2020, leap year
}

}  // namespace
}  // namespace sim::world
