/*
 * Gathers lines of digits from the serial port in a ReadingSum and scales the result from inches
 * to metres.
 */
#include "sensors/rangefinder/rangefinder_maxsonar_serial_lv.h"

#include <stdlib.h>

namespace {

constexpr float METRES_PER_INCH = 0.0254f;

}  // namespace

NV_RangeFinder_MaxsonarSerialLV::NV_RangeFinder_MaxsonarSerialLV(RangeFinder::RangeFinder_State &state_,
                                                                 NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend_Serial(state_, params_)
{
    // The parameter table's default of 3.0 would turn 100 inches into 300 m; this one gives 2.54
    // m.
    params.scaling.set_default(METRES_PER_INCH);
}

bool NV_RangeFinder_MaxsonarSerialLV::get_reading(float &reading_m)
{
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (line.parse(c)) {
            // An empty line counts as 0.
            readings.add(float(strtoul(line.line(), nullptr, 10)));
        }
    });
    float inches;
    if (!readings.result(inches, 1.0f)) {
        return false;
    }
    reading_m = params.scaling * inches;
    return true;
}
