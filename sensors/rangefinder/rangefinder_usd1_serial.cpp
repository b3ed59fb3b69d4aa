#include "sensors/rangefinder/rangefinder_usd1_serial.h"

#include "board/hal/uart_driver.h"

bool NV_RangeFinder_USD1_Serial::get_reading(float &reading_m)
{
    uint32_t sum = 0;
    uint16_t count = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (parser.parse(c)) {
            sum += parser.distance();
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    reading_m = float(sum) / float(count) * parser.cm_per_unit() / 100.0f;
    return true;
}
