#include "sensors/rangefinder/rangefinder_teraranger_serial.h"

#include "board/hal/uart_driver.h"

namespace {

constexpr uint16_t MAX_VALID_MM = 29999;
// The sensor's code for a target too close to measure.
constexpr uint16_t TOO_CLOSE_MM = 1;
constexpr uint8_t STATUS_ERROR_MASK = 0x1F;
constexpr int32_t OUT_OF_RANGE_MIN_CM = 3000;

}  // namespace

bool NV_RangeFinder_TeraRanger_Serial::get_reading(float &reading_m)
{
    uint32_t sum_mm = 0;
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
        const uint16_t mm = parser.distance_mm();
        if (mm > MAX_VALID_MM || mm == TOO_CLOSE_MM || (parser.status() & STATUS_ERROR_MASK) != 0) {
            count_out_of_range++;
        } else {
            sum_mm += mm;
            count++;
        }
    }
    if (count > 0) {
        reading_m = float(sum_mm) / float(count) / 1000.0f;
        return true;
    }
    if (count_out_of_range > 0) {
        const int32_t beyond_cm = max_distance_cm() + 1000;
        reading_m = float(beyond_cm > OUT_OF_RANGE_MIN_CM ? beyond_cm : OUT_OF_RANGE_MIN_CM) / 100.0f;
        return true;
    }
    return false;
}
