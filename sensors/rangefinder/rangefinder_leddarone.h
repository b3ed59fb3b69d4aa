#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The LeddarOne lidar, polled over Modbus RTU for its ten input registers at 0x14:
// one request, then its 25-byte reply with up to three detections.
class NV_RangeFinder_LeddarOne : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

    // The request, with its CRC.
    static const uint8_t request[8];

protected:
    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    enum class Step : uint8_t { FLUSH = 0, REQUEST = 1, WAIT = 2, COLLECT = 3 };

    // Reads the reply's bytes; true once the whole reply decoded into `reading_m`.
    bool collect(float &reading_m, uint32_t now);

    Step step = Step::FLUSH;
    LeddarOneReply reply;
    uint32_t last_progress_ms = 0;
};
