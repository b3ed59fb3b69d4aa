/*
 * Polls a Modbus lidar with a state machine that get_reading moves along from call to call:
 * discard old input, send the request, wait for a first byte, collect the reply. A decoded reply
 * leads straight to the next request. One that is too long, stalled or undecodable leads through
 * the flush, so that its leftover bytes are not taken for the next reply.
 */
#include "sensors/rangefinder/rangefinder_leddarone.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

namespace {

// A request or a reply that makes no progress this long is given up.
constexpr uint32_t PROGRESS_TIMEOUT_MS = 200;

}  // namespace

// Station 1, read input registers, from 0x0014, 10 registers, CRC-16/MODBUS.
const uint8_t NV_RangeFinder_LeddarOne::request[8] = {0x01, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x30, 0x09};

bool NV_RangeFinder_LeddarOne::get_reading(float &reading_m)
{
    const uint32_t now = NV_HAL::millis();
    switch (step) {
    case Step::FLUSH:
        uart->discard_input();
        step = Step::REQUEST;
        return false;
    case Step::REQUEST:
        uart->write(request, sizeof(request));
        reply.reset();
        last_progress_ms = now;
        step = Step::WAIT;
        return false;
    case Step::WAIT:
        if (uart->available() == 0) {
            if (now - last_progress_ms > PROGRESS_TIMEOUT_MS) {
                // Nothing has arrived, so there is nothing to flush before asking again.
                step = Step::REQUEST;
            }
            return false;
        }
        step = Step::COLLECT;
        return collect(reading_m, now);
    case Step::COLLECT:
        return collect(reading_m, now);
    }
    return false;
}

bool NV_RangeFinder_LeddarOne::collect(float &reading_m, uint32_t now)
{
    uint32_t taken = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (!reply.add(c)) {
            // More than a reply holds.
            step = Step::FLUSH;
            return false;
        }
        taken++;
    }
    if (taken > 0) {
        // The timeout limits the gap between bytes, not the length of the whole reply.
        last_progress_ms = now;
    } else if (now - last_progress_ms > PROGRESS_TIMEOUT_MS) {
        step = Step::FLUSH;
        return false;
    }
    // The step stays at COLLECT, so the next call adds to the same reply.
    if (!reply.complete()) {
        return false;
    }
    float distance_mm;
    if (!reply.decode(distance_mm)) {
        step = Step::FLUSH;
        return false;
    }
    step = Step::REQUEST;
    reading_m = distance_mm / 1000.0f;
    return true;
}
