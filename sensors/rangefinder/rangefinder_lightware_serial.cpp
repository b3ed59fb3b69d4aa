/*
 * Sends the lidar a request on each get_reading() call, then feeds the received bytes to a binary
 * and a text parser until one form has proved itself. Both forms end up as centimetres, pass
 * through is_valid() and are gathered in a ReadingSum, whose result becomes the reading in metres.
 * Once the form is chosen, nothing here undoes the choice.
 */
#include "sensors/rangefinder/rangefinder_lightware_serial.h"

#include <stdlib.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

namespace {

// Valid readings of one form after which only that form is parsed.
constexpr uint8_t VALID_TO_CHOOSE = 10;
// A lidar silent this long is woken again.
constexpr uint32_t WAKEUP_INTERVAL_MS = 1000;
// The distances (cm) the lidars report when the signal is lost.
constexpr float LOST_SIGNAL_CM[] = {13000, 16000, 23000, 25000};
constexpr int32_t NO_SIGNAL_MIN_CM = 10000;
constexpr int32_t NO_SIGNAL_MAX_CM = 65535;

}  // namespace

void NV_RangeFinder_LightWareSerial::request_reading()
{
    const uint32_t now = NV_HAL::millis();
    // Both ages must pass the interval, so a woken lidar gets a second to answer before the next
    // wake-up. The unsigned differences stay right when the millisecond counter wraps.
    if (last_wakeup_ms == 0 ||
        (now - last_wakeup_ms > WAKEUP_INTERVAL_MS && now - state.last_reading_ms > WAKEUP_INTERVAL_MS)) {
        uart->write("www\r\n");
        last_wakeup_ms = now;
    } else {
        uart->write(uint8_t('d'));
    }
}

bool NV_RangeFinder_LightWareSerial::is_valid(float distance_cm) const
{
    if (distance_cm < 0.0f) {
        return false;
    }
    // This test comes before the lost-signal codes: with a maximum of 13000 cm, a reading of 13000
    // is below 13100 and counts as real.
    if (distance_cm < max_distance_cm() + 100) {
        return true;
    }
    for (float lost : LOST_SIGNAL_CM) {
        if (distance_cm == lost) {
            return false;
        }
    }
    return true;
}

void NV_RangeFinder_LightWareSerial::count_valid(Protocol form)
{
    uint8_t &count = form == Protocol::BINARY ? valid_binary : valid_text;
    // The count stops at 11, just enough to pass the test against 10, so the uint8_t cannot wrap
    // to a small value.
    if (count <= VALID_TO_CHOOSE) {
        count++;
    }
    if (protocol != Protocol::UNKNOWN) {
        return;
    }
    if (valid_binary > VALID_TO_CHOOSE) {
        protocol = Protocol::BINARY;
    } else if (valid_text > VALID_TO_CHOOSE) {
        protocol = Protocol::TEXT;
    }
}

bool NV_RangeFinder_LightWareSerial::get_reading(float &reading_m)
{
    request_reading();
    ReadingSum readings;
    auto take = [&](float distance_cm, Protocol form) {
        if (!is_valid(distance_cm)) {
            readings.add_out_of_range();
            return;
        }
        readings.add(distance_cm);
        count_valid(form);
    };
    read_bytes([&](uint8_t c) {
        if (protocol != Protocol::TEXT && binary.parse(c)) {
            take(binary.distance_cm(), Protocol::BINARY);
        }
        if (protocol != Protocol::BINARY && text.parse(c) && text.length() > 0) {
            take(strtof(text.line(), nullptr) * 100.0f, Protocol::TEXT);
        }
    });
    no_signal = readings.only_out_of_range();
    int32_t no_signal_cm = max_distance_cm() + 100;
    // With a maximum of 700 cm the 800 is raised to 10000, so 100 m is passed on for a lost
    // signal.
    no_signal_cm = no_signal_cm < NO_SIGNAL_MIN_CM ? NO_SIGNAL_MIN_CM
                   : (no_signal_cm > NO_SIGNAL_MAX_CM ? NO_SIGNAL_MAX_CM : no_signal_cm);
    return readings.result(reading_m, 100.0f, float(no_signal_cm) / 100.0f);
}
