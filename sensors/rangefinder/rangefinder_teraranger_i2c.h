#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The TeraRanger on I2C (type 14, address ADDR): every 10 ms the bus thread reads the
// last measurement (big-endian mm with a CRC-8) and starts the next.
class NV_RangeFinder_TeraRangerI2C : public NV_RangeFinder_Backend_I2C {
public:
    using NV_RangeFinder_Backend_I2C::NV_RangeFinder_Backend_I2C;

    bool init();
    void update() override;

private:
    bool measure();
    bool collect(uint16_t &distance_mm);
    void timer();
};
