/*
 * Feeds the port's bytes through the frame parser and sorts each finished frame into a distance in
 * mm or an out-of-range count, from which ReadingSum makes the result in metres.
 */
#include "sensors/rangefinder/rangefinder_teraranger_serial.h"

namespace {

constexpr uint16_t MAX_VALID_MM = 29999;
// The sensor's code for a target too close to measure.
constexpr uint16_t TOO_CLOSE_MM = 1;
constexpr uint8_t STATUS_ERROR_MASK = 0x1F;
constexpr int32_t OUT_OF_RANGE_MIN_CM = 3000;

}  // namespace

bool NV_RangeFinder_TeraRanger_Serial::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (!parser.parse(c)) {
            return;
        }
        const uint16_t mm = parser.distance_mm();
        if (mm > MAX_VALID_MM || mm == TOO_CLOSE_MM || (parser.status() & STATUS_ERROR_MASK) != 0) {
            readings.add_out_of_range();
        } else {
            readings.add(mm);
        }
    });
    // The out-of-range distance is 10 m past the maximum but at least 30 m, just above the largest
    // valid 29.999 m: a maximum of 1500 cm gives 30 m, one of 6000 cm gives 70 m.
    const int32_t beyond_cm = max_distance_cm() + 1000;
    return readings.result(reading_m, 1000.0f,
                           float(beyond_cm > OUT_OF_RANGE_MIN_CM ? beyond_cm : OUT_OF_RANGE_MIN_CM) / 100.0f);
}
