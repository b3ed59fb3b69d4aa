/*
 * Scales each parsed frame to cm by its protocol version, so 200 old-format units count as 500 cm,
 * and returns the result in metres.
 */
#include "sensors/rangefinder/rangefinder_usd1_serial.h"

bool NV_RangeFinder_USD1_Serial::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (parser.parse(c)) {
            readings.add(parser.distance() * parser.cm_per_unit());
        }
    });
    return readings.result(reading_m, 100.0f);
}
