#include "sensors/rangefinder/rangefinder_benewake.h"

#include "board/hal/uart_driver.h"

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
    uint32_t sum_cm = 0;
    uint16_t count = 0;
    uint16_t count_out_of_range = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (!parser.parse(c)) {
            continue;
        }
        if (out_of_range(parser.distance_cm(), parser.signal())) {
            count_out_of_range++;
        } else {
            sum_cm += parser.distance_cm();
            count++;
        }
    }
    if (count > 0) {
        reading_m = float(sum_cm) / float(count) / 100.0f;
        return true;
    }
    if (count_out_of_range > 0) {
        const int32_t beyond_cm = max_distance_cm() + 100;
        reading_m = float(beyond_cm > model_dist_max_cm() ? beyond_cm : model_dist_max_cm()) / 100.0f;
        return true;
    }
    return false;
}
