#pragma once

// What the barometer front end reads from libraries above it: the estimator's origin,
// its height datum and its true airspeed, and the GPS altitude of the arming check. The
// vehicle installs an implementation; until then there is no origin, no datum to reset,
// no airspeed and no GPS altitude.

#include "core/location/location.h"
#include "core/math/vector3.h"

class NV_BaroLinks {
public:
    // The estimator's origin; false when it has none.
    virtual bool get_origin(Location &origin)
    {
        (void)origin;
        return false;
    }
    // Makes the estimator take the present barometer height as its height datum.
    virtual bool reset_height_datum() { return false; }
    // The true airspeed in body axes, m/s; false when the estimator has none.
    virtual bool airspeed_vector_true(Vector3f &airspeed)
    {
        (void)airspeed;
        return false;
    }
    // The primary GPS's altitude above sea level in metres, when it has at least a 3-D
    // fix and GPS use is not disabled by the pilot's switch; false otherwise.
    virtual bool gps_altitude_m(float &altitude_m)
    {
        (void)altitude_m;
        return false;
    }

protected:
    ~NV_BaroLinks() = default;
};
