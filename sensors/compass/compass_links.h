#pragma once

// What the compass front end reads from libraries above it: the estimator's position
// and its board-orientation update, and the first battery's current for motor
// compensation. Those libraries install an implementation; until then there is no
// position and no current, and nothing updates the board orientation.

#include "core/location/location.h"

class NV_CompassLinks {
public:
    // The estimator's present position; false when it has none.
    virtual bool get_location(Location &loc)
    {
        (void)loc;
        return false;
    }
    // Asks the estimator to hand its board orientation to the sensor front ends.
    virtual void update_orientation() {}
    // The current of the first battery in amperes; false without a current sensor.
    virtual bool battery_current_amps(float &amps)
    {
        (void)amps;
        return false;
    }

protected:
    ~NV_CompassLinks() = default;
};
