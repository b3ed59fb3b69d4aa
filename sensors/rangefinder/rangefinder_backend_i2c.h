#pragma once

#include <stdint.h>

#include <new>
#include <utility>

#include "board/hal/i2c_device.h"
#include "board/hal/own_ptr.h"
#include "sensors/rangefinder/rangefinder_backend.h"

// What the sensors on an I2C bus share: the device, owned by the driver, and the readings
// the bus thread gathers for the next update.
class NV_RangeFinder_Backend_I2C : public NV_RangeFinder_Backend {
public:
    NV_RangeFinder_Backend_I2C(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                               NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev)
        : NV_RangeFinder_Backend(state, params), _dev(std::move(dev))
    {
    }

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    // Bus thread: one reading in the driver's unit.
    void add_reading(float distance);
    // The mean of the readings since the last update, in metres (`units_per_metre`
    // converts them); without any, NO_DATA once more than `timeout_ms` passed since the
    // last reading.
    void update_from_readings(float units_per_metre, uint32_t timeout_ms);
    // Bus thread: the distance of one reading, with the status rules.
    void set_distance_cm(float distance_cm);
    void set_no_data();

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> _dev;

private:
    ReadingSum _readings;
};

// Whether this boot follows a watchdog reset in flight: sensors then keep running as
// they were set up, without a start-up wait or a new set-up.
bool watchdog_reset_while_armed();

// A new driver on `dev` kept when its `init()` succeeds, else deleted (with the device).
template <typename Driver, typename... Args>
NV_RangeFinder_Backend *probe_i2c_driver(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                                         NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev, Args... args)
{
    if (!dev) {
        return nullptr;
    }
    Driver *driver = new (std::nothrow) Driver(state, params, std::move(dev), args...);
    if (driver != nullptr && !driver->init()) {
        delete driver;
        return nullptr;
    }
    return driver;
}
