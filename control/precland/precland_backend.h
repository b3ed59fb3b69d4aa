#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "platform/mavlink/mavlink.h"

class SK_PrecLand;

// What a sensor backend tells the front end about itself.
struct SK_PrecLandBackendState {
    bool healthy = false;
};

// A source of the line of sight to the landing target: a unit vector in the body frame
// with the time it was measured, and, when the sensor knows it, the distance.
class SK_PrecLand_Backend {
public:
    SK_PrecLand_Backend(const SK_PrecLand &frontend, SK_PrecLandBackendState &state)
        : _frontend(frontend), _state(state)
    {
    }
    virtual ~SK_PrecLand_Backend() = default;
    SK_PrecLand_Backend(const SK_PrecLand_Backend &) = delete;
    SK_PrecLand_Backend &operator=(const SK_PrecLand_Backend &) = delete;

    virtual void init() = 0;
    // Main loop, at the front end's rate.
    virtual void update() = 0;
    virtual bool get_los_body(Vector3f &dir_body) = 0;
    virtual uint32_t los_meas_time_ms() = 0;
    virtual bool have_los_meas() = 0;
    // m; 0 when the sensor does not measure it.
    virtual float distance_to_target() { return 0.0f; }
    virtual void handle_msg(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
    {
        (void)packet;
        (void)timestamp_ms;
    }

protected:
    // A measurement is used for this long after it arrived.
    static constexpr uint32_t MEASUREMENT_TIMEOUT_MS = 1000;

    const SK_PrecLand &_frontend;
    SK_PrecLandBackendState &_state;
};
