/*
 * Runs the sonar from a periodic bus callback and hands the distance to update() through two
 * fields guarded by _sem. init() goes through one whole range cycle to prove that the sensor
 * answers, and only then registers the callback.
 */
#include "sensors/rangefinder/rangefinder_maxsonar_i2c_xl.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"

namespace {

constexpr uint8_t RANGE_COMMAND = 0x51;
constexpr uint16_t FIRST_RANGE_WAIT_MS = 100;
constexpr uint32_t SAMPLE_PERIOD_US = 100000;
constexpr uint32_t READ_TIMEOUT_MS = 300;

}  // namespace

bool NV_RangeFinder_MaxsonarI2CXL::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        if (!start_reading()) {
            return false;
        }
        hal.scheduler->delay(FIRST_RANGE_WAIT_MS);
        uint16_t cm;
        if (!read_cm(cm)) {
            return false;
        }
    }
    _dev->register_periodic_callback(
        SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_RangeFinder_MaxsonarI2CXL::timer, NV_RangeFinder_MaxsonarI2CXL));
    return true;
}

bool NV_RangeFinder_MaxsonarI2CXL::start_reading()
{
    return _dev->transfer(&RANGE_COMMAND, 1, nullptr, 0);
}

bool NV_RangeFinder_MaxsonarI2CXL::read_cm(uint16_t &cm)
{
    uint8_t raw[2];
    if (!_dev->read(raw, sizeof(raw))) {
        return false;
    }
    // The high byte comes first: 0x01 and 0x2C give 300 cm.
    cm = uint16_t(raw[0] << 8 | raw[1]);
    return true;
}

void NV_RangeFinder_MaxsonarI2CXL::timer()
{
    uint16_t cm;
    if (read_cm(cm)) {
        WITH_SEMAPHORE(_sem);
        _distance_cm = cm;
        _new_distance = true;
    }
    // Started even when the read failed, so one bus error does not end the cycle.
    start_reading();
}

void NV_RangeFinder_MaxsonarI2CXL::update()
{
    WITH_SEMAPHORE(_sem);
    // Clearing the flag publishes each value once; without a new one the old distance stands until
    // 300 ms have passed.
    if (_new_distance) {
        _new_distance = false;
        state.distance_m = _distance_cm / 100.0f;
        state.last_reading_ms = NV_HAL::millis();
        update_status();
    } else if (NV_HAL::millis() - state.last_reading_ms > READ_TIMEOUT_MS) {
        set_status(RangeFinder::Status::NO_DATA);
    }
}
