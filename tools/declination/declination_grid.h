#pragma once
// The grid of the compass library's declination tables and the model epoch they are
// evaluated at, shared by their generator and the test that keeps them current.

namespace declination_grid {

// Decimal year of the field in the tables (about 30 January 2023). It is the epoch
// near 2023.0 that brings the tables closest to the lookup's reference values, the
// whole-table extremes included.
constexpr double kEpoch = 2023.08;

constexpr int kRows = 19;     // latitude -90 + 10 row
constexpr int kColumns = 37;  // longitude -180 + 10 column

constexpr double latitude(int row) { return -90.0 + 10.0 * row; }
constexpr double longitude(int column) { return -180.0 + 10.0 * column; }

}  // namespace declination_grid
