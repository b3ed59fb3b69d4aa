#pragma once

// What the camera reads from libraries above it: the attitude reference's position and
// attitude, and the primary GPS receiver's fix and time. By default these come from the
// attitude reference and the GPS front end (no position and a level attitude without a
// reference, no fix without a GPS); a test installs answers of its own.

#include <stdint.h>

#include "core/location/location.h"

class NV_CameraLinks {
public:
    struct Attitude {
        int32_t roll_cd;
        int32_t pitch_cd;
        int32_t yaw_cd;
    };

    struct GpsState {
        uint8_t status;  // MAVLink fix type
        bool forced_off;
        uint32_t week_ms;
        uint16_t week;
        int32_t alt_cm;
        uint64_t epoch_usec;  // UTC of now, 0 when unknown
    };

    // MAVLink fix type of a 3-D fix.
    static constexpr uint8_t GPS_FIX_3D = 3;

    // The estimator's present position, copied even when it is not valid (false then).
    virtual bool get_location(Location &loc);
    virtual Attitude get_attitude();
    // The primary receiver's state, as the GPS front end has it.
    virtual GpsState get_gps();

protected:
    ~NV_CameraLinks() = default;
};
