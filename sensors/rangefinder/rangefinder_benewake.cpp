/*
 * Averages the distances of the serial frames completed during one update, counting those without
 * a usable target separately. The parser is a member, so its state carries over from one update to
 * the next.
 */
#include "sensors/rangefinder/rangefinder_benewake.h"

namespace {

constexpr uint16_t DIST_INVALID_BIT = 0x8000;
// A TF02 signal byte at or below this is too weak for a reading.
constexpr uint8_t TF02_SIGNAL_MIN = 6;

}  // namespace

bool NV_RangeFinder_Benewake::out_of_range(uint16_t distance_cm, uint8_t signal) const
{
    return (distance_cm & DIST_INVALID_BIT) != 0 || distance_cm == model_dist_max_cm() ||
           (has_signal_byte() && signal <= TF02_SIGNAL_MIN);
}

bool NV_RangeFinder_Benewake::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (!parser.parse(c)) {
            return;
        }
        if (out_of_range(parser.distance_cm(), parser.signal())) {
            readings.add_out_of_range();
        } else {
            readings.add(parser.distance_cm());
        }
    });
    // Used when no valid frame came. It lies above the configured maximum, so the status becomes
    // OUT_OF_RANGE_HIGH: for the TF02 a maximum of 700 cm gives 22 m, one of 3000 cm gives 31 m.
    const int32_t beyond_cm = max_distance_cm() + 100;
    return readings.result(reading_m, 100.0f,
                           float(beyond_cm > model_dist_max_cm() ? beyond_cm : model_dist_max_cm()) / 100.0f);
}
