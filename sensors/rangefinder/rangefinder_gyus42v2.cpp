/*
 * Collects a sonar frame across updates and converts its centimetres to metres.
 */
#include "sensors/rangefinder/rangefinder_gyus42v2.h"

#include "board/hal/uart_driver.h"

bool NV_RangeFinder_GYUS42v2::get_reading(float &reading_m)
{
    uint8_t bytes[GYUS42v2Frame::FRAME_LEN];
    const uint32_t available = read_budget();
    // Asking only for the missing bytes leaves the next frame's start in the UART.
    const uint16_t wanted = uint16_t(available < frame.missing() ? available : frame.missing());
    const int32_t got = uart->read(bytes, wanted);
    if (got <= 0 || !frame.add(bytes, uint8_t(got))) {
        return false;
    }
    reading_m = float(frame.distance_cm()) / 100.0f;
    return true;
}
