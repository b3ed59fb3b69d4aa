// Writes the compass library's declination tables: the World Magnetic Model that the
// simulated world carries, evaluated at sea level on the lookup's 10-degree grid.
//
//   declination_gen OUTPUT.cpp

#include <cstdio>

#include "sim/world/magnetic_model.h"
#include "tools/declination/declination_grid.h"

namespace {

using sim::world::MagneticField;
using sim::world::MagneticModel;

// One gauss is 100000 nT, so a field of 50000 nT goes into the table as 0.5.
double intensity_gauss(const MagneticField &f) { return f.intensity_nt * 1.0e-5; }
double declination_deg(const MagneticField &f) { return f.declination_deg; }
double inclination_deg(const MagneticField &f) { return f.inclination_deg; }

// The caller's value function picks the element to write, so the tables share one grid and layout.
// Rows run from south to north and columns from west to east, the order in which the grid's index
// formulas count.
void write_table(FILE *out, const char *name, double (*value)(const MagneticField &))
{
    using namespace declination_grid;
    std::fprintf(out, "\nconst float NV_Declination::%s[LAT_ROWS][LON_COLUMNS] = {\n", name);
    for (int row = 0; row < kRows; row++) {
        std::fprintf(out, "    // latitude %.0f\n    {", latitude(row));
        for (int col = 0; col < kColumns; col++) {
            const MagneticField f = MagneticModel::builtin().field(latitude(row), longitude(col), 0.0, kEpoch);
            // The value is narrowed to float first, and nine significant digits are enough to read
            // the same float back. The # keeps the decimal point, since a zero printed as "0"
            // would make "0f", which is not a valid literal.
            std::fprintf(out, "%s%#.9gf%s", col % 6 == 0 ? "\n        " : " ", double(float(value(f))),
                         col + 1 < kColumns ? "," : "");
        }
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    // Tested before the output is opened, because mode "w" empties an existing file at once.
    if (!MagneticModel::builtin().valid()) {
        std::fprintf(stderr, "the built-in magnetic model did not load\n");
        return 1;
    }
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out,
                 "// Written by tools/declination/declination_gen: the World Magnetic Model of epoch %.1f\n"
                 "// evaluated at %.2f, sea level. Regenerate with\n"
                 "//   cmake --build build --target declination_tables\n"
                 "\n#include \"sensors/compass/declination.h\"\n",
                 MagneticModel::builtin().epoch(), declination_grid::kEpoch);
    write_table(out, "intensity_table", intensity_gauss);
    write_table(out, "declination_table", declination_deg);
    write_table(out, "inclination_table", inclination_deg);
    // fclose() writes out what is still buffered, so a failure of that last write becomes exit
    // status 1.
    return std::fclose(out) == 0 ? 0 : 1;
}
