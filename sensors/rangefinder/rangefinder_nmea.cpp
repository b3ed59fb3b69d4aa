#include "sensors/rangefinder/rangefinder_nmea.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

namespace {

// A temperature older than this is not reported.
constexpr uint32_t TEMPERATURE_TIMEOUT_MS = 3000;

}  // namespace

bool NV_RangeFinder_NMEA::get_reading(float &reading_m)
{
    float sum_m = 0.0f;
    uint16_t count = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        float value;
        switch (parser.parse(c, value)) {
        case NMEAParser::Result::DISTANCE:
            sum_m += value;
            count++;
            break;
        case NMEAParser::Result::TEMPERATURE:
            temperature = value;
            temperature_ms = NV_HAL::millis();
            have_temperature = true;
            break;
        case NMEAParser::Result::NONE:
            break;
        }
    }
    if (count == 0) {
        return false;
    }
    reading_m = sum_m / float(count);
    return true;
}

bool NV_RangeFinder_NMEA::get_temp(float &temp) const
{
    if (!have_temperature || NV_HAL::millis() - temperature_ms > TEMPERATURE_TIMEOUT_MS) {
        return false;
    }
    temp = temperature;
    return true;
}
