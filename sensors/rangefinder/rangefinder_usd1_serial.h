#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The USD1 radar on a serial port: the mean of the frames since the last update, once
// the protocol version is known.
class NV_RangeFinder_USD1_Serial : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    uint16_t rx_bufsize() const override { return 128; }
    uint16_t tx_bufsize() const override { return 128; }
    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_RADAR; }

private:
    USD1SerialParser parser;
};
