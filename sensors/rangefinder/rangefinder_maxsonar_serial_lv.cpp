#include "sensors/rangefinder/rangefinder_maxsonar_serial_lv.h"

#include <stdlib.h>

#include "board/hal/uart_driver.h"

namespace {

constexpr float METRES_PER_INCH = 0.0254f;

}  // namespace

NV_RangeFinder_MaxsonarSerialLV::NV_RangeFinder_MaxsonarSerialLV(RangeFinder::RangeFinder_State &state_,
                                                                 NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend_Serial(state_, params_)
{
    params.scaling.set_default(METRES_PER_INCH);
}

bool NV_RangeFinder_MaxsonarSerialLV::get_reading(float &reading_m)
{
    uint64_t sum = 0;
    uint16_t count = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (line.parse(c)) {
            // An empty line counts as 0.
            sum += strtoul(line.line(), nullptr, 10);
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    reading_m = params.scaling * (float(sum) / float(count));
    return true;
}
