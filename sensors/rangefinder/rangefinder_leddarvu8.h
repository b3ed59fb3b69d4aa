#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The LeddarVu8 lidar, polled over Modbus RTU for its eight segments' distances; the
// nearest segment that sees something is the reading.
class NV_RangeFinder_LeddarVu8 : public NV_RangeFinder_Backend_Serial {
public:
    NV_RangeFinder_LeddarVu8(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);

    // The request to the station at `address`, with its CRC.
    static void make_request(uint8_t address, uint8_t request[8]);

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(float &reading_m) override;
    uint16_t read_timeout_ms() const override { return 500; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    uint8_t address() const;
    void send_request();

    LeddarVu8Parser parser;
    uint32_t last_request_ms = 0;
};
