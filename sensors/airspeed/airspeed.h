#pragma once

#include <stdint.h>

#include "core/param/param.h"

// The airspeed front end of a vehicle without airspeed sensors: the estimator, the
// vehicle, the ground station and the barometer ask it, and every query answers that
// there is no sensor. Its parameter group (ARSPD) is empty.
class NV_Airspeed {
public:
    NV_Airspeed();
    NV_Airspeed(const NV_Airspeed &) = delete;
    NV_Airspeed &operator=(const NV_Airspeed &) = delete;

    static NV_Airspeed *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    void init() {}
    void update() {}
    void calibrate(bool) {}

    bool enabled(uint8_t = 0) const { return false; }
    bool use(uint8_t = 0) const { return false; }
    bool healthy(uint8_t = 0) const { return false; }
    bool all_healthy() const { return false; }
    float get_airspeed(uint8_t = 0) const { return 0.0f; }
    float get_differential_pressure(uint8_t = 0) const { return 0.0f; }
    // False, `temperature` untouched.
    bool get_temperature(uint8_t, float &) const { return false; }
    bool get_temperature(float &) const { return false; }
    // 0: not started.
    uint8_t get_calibration_state() const { return 0; }

private:
    static NV_Airspeed *_singleton;
};

namespace NV {
// Null until the front end is constructed.
NV_Airspeed *airspeed();
}
