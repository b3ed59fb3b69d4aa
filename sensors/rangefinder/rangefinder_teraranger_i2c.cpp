/*
 * Checks the sensor's id and takes one trial measurement, then samples from a periodic callback.
 * Each timer() call collects the result of the measurement started by the call before it and
 * starts the next, so the bus is not held while the sensor measures. Distances go to add_reading()
 * in cm, and update() turns what has gathered into the backend's reading.
 */
#include "sensors/rangefinder/rangefinder_teraranger_i2c.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "sensors/rangefinder/rangefinder_i2c_replies.h"

namespace {

constexpr uint8_t MEASURE = 0x00;
constexpr uint8_t REG_WHO_AM_I = 0x01;
constexpr uint8_t WHO_AM_I = 0xA1;
constexpr uint16_t FIRST_MEASUREMENT_WAIT_MS = 70;
constexpr uint32_t SAMPLE_PERIOD_US = 10000;
// The sensor's codes for a reading it could not make and for nothing in range.
constexpr uint16_t INVALID_MM = 1;
constexpr uint16_t NO_TARGET_MM = 0xFFFF;

}  // namespace

bool NV_RangeFinder_TeraRangerI2C::init()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(10);
        uint8_t id = 0;
        // The id is compared before measure() runs, so a different device at this address gets no
        // measure command.
        if (!_dev->read_registers(REG_WHO_AM_I, &id, 1) || id != WHO_AM_I || !measure()) {
            return false;
        }
        hal.scheduler->delay(FIRST_MEASUREMENT_WAIT_MS);
        uint16_t mm;
        // The trial distance is discarded; only a reply that passes teraranger_reading() matters
        // here.
        if (!collect(mm)) {
            return false;
        }
        _dev->set_retries(1);
    }
    // Registered once the semaphore's scope has closed and a measurement has succeeded. From here
    // on a transfer gets 1 retry instead of the 10 used for probing.
    _dev->register_periodic_callback(
        SAMPLE_PERIOD_US, FUNCTOR_BIND_MEMBER(&NV_RangeFinder_TeraRangerI2C::timer, NV_RangeFinder_TeraRangerI2C));
    return true;
}

bool NV_RangeFinder_TeraRangerI2C::measure()
{
    return _dev->transfer(&MEASURE, 1, nullptr, 0);
}

bool NV_RangeFinder_TeraRangerI2C::collect(uint16_t &distance_mm)
{
    uint8_t frame[rangefinder_i2c::TERARANGER_READING_LEN];
    return _dev->read(frame, sizeof(frame)) && rangefinder_i2c::teraranger_reading(frame, distance_mm);
}

void NV_RangeFinder_TeraRangerI2C::timer()
{
    uint16_t mm;
    if (collect(mm)) {
        // Taken as distances, these codes would read 0.1 cm and 6553.5 cm. Both are reported as
        // 100 cm beyond the maximum instead.
        if (mm == INVALID_MM || mm == NO_TARGET_MM) {
            add_reading(float(max_distance_cm() + 100));
        } else {
            add_reading(mm / 10.0f);
        }
    }
    // Started even when collect() failed, since otherwise the next call would have no new
    // measurement to collect.
    measure();
}

void NV_RangeFinder_TeraRangerI2C::update()
{
    update_from_readings(100.0f, 200);
}
