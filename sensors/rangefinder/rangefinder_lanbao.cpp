#include "sensors/rangefinder/rangefinder_lanbao.h"

namespace {

// The sensor's range: a longer mean is kept in the distance but is no reading.
constexpr float MAX_READING_M = 6.0f;

}  // namespace

bool NV_RangeFinder_Lanbao::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (parser.parse(c)) {
            readings.add(parser.distance_mm());
        }
    });
    return readings.result(reading_m, 1000.0f) && reading_m <= MAX_READING_M;
}
