/*
 * Feeds the serial bytes to an NMEA parser: depths go into the distance reading, while a water
 * temperature is kept with its arrival time for get_temp().
 */
#include "sensors/rangefinder/rangefinder_nmea.h"

#include "board/hal/system.h"

namespace {

// A temperature older than this is not reported.
constexpr uint32_t TEMPERATURE_TIMEOUT_MS = 3000;

}  // namespace

bool NV_RangeFinder_NMEA::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        float value;
        switch (parser.parse(c, value)) {
        case NMEAParser::Result::DISTANCE:
            readings.add(value);
            break;
        case NMEAParser::Result::TEMPERATURE:
            temperature = value;
            temperature_ms = NV_HAL::millis();
            have_temperature = true;
            break;
        case NMEAParser::Result::NONE:
            break;
        }
    });
    return readings.result(reading_m, 1.0f);
}

bool NV_RangeFinder_NMEA::get_temp(float &temp) const
{
    // The flag keeps the initial 0.0 from being reported in the first 3 s, when the age test alone
    // would pass.
    if (!have_temperature || NV_HAL::millis() - temperature_ms > TEMPERATURE_TIMEOUT_MS) {
        return false;
    }
    temp = temperature;
    return true;
}
