#pragma once

// What the data layer reads from libraries and vehicle state that have no front end of
// their own here: the vehicle's time flying, the barometers, the airspeed sensors,
// optical flow, visual odometry and the wheel encoder. The vehicle installs its
// implementation; the defaults report none of them.

#include <stdint.h>

#include "core/math/vector3.h"

class NV_DAL_Links {
public:
    // ms since the vehicle's flight started while it flies, else 0.
    virtual uint32_t time_flying_ms() { return 0; }

    // Barometers.
    virtual uint8_t baro_count() { return 0; }
    virtual uint8_t baro_primary() { return 0; }
    virtual bool baro_healthy(uint8_t) { return false; }
    virtual float baro_altitude(uint8_t) { return 0.0f; }  // m
    virtual uint32_t baro_last_update_ms(uint8_t) { return 0; }
    // Makes the barometers' present readings their zero.
    virtual void baro_update_calibration() {}

    // Airspeed sensors.
    virtual bool airspeed_present() { return false; }  // the library exists with sensors
    virtual bool airspeed_enabled() { return false; }
    virtual uint8_t airspeed_count() { return 0; }
    virtual uint8_t airspeed_primary() { return 0; }
    virtual bool airspeed_healthy(uint8_t) { return false; }
    virtual bool airspeed_use(uint8_t) { return false; }
    virtual float airspeed(uint8_t) { return 0.0f; }  // m/s
    virtual uint32_t airspeed_last_update_ms(uint8_t) { return 0; }

    virtual bool opticalflow_enabled() { return false; }
    virtual bool wheelencoder_enabled() { return false; }

    // Visual odometry.
    virtual bool visualodom_enabled() { return false; }
    virtual bool visualodom_healthy() { return false; }
    virtual Vector3f visualodom_pos_offset() { return Vector3f(); }  // m, body
    virtual int16_t visualodom_delay_ms() { return 0; }
    virtual void visualodom_align_position_to_ahrs(bool, bool) {}

protected:
    ~NV_DAL_Links() = default;
};
