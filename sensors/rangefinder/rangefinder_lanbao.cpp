#include "sensors/rangefinder/rangefinder_lanbao.h"

#include "board/hal/uart_driver.h"

namespace {

// The sensor's range: a longer mean is kept in the distance but is no reading.
constexpr float MAX_READING_M = 6.0f;

}  // namespace

bool NV_RangeFinder_Lanbao::get_reading(float &reading_m)
{
    uint32_t sum_mm = 0;
    uint16_t count = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (parser.parse(c)) {
            sum_mm += parser.distance_mm();
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    reading_m = float(sum_mm) / float(count) / 1000.0f;
    return reading_m <= MAX_READING_M;
}
