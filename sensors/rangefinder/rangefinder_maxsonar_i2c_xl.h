#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The MaxSonar I2C-XL sonar (type 2, address ADDR or 0x70): a range command, then 2
// bytes of big-endian cm; the bus thread reads and starts the next range every 100 ms
// and keeps the latest.
class NV_RangeFinder_MaxsonarI2CXL : public NV_RangeFinder_Backend_I2C {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x70;

    using NV_RangeFinder_Backend_I2C::NV_RangeFinder_Backend_I2C;

    bool init();
    void update() override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    bool start_reading();
    bool read_cm(uint16_t &cm);
    void timer();

    uint16_t _distance_cm = 0;
    bool _new_distance = false;
};
