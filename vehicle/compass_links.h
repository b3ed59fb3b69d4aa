// What the vehicle gives its compasses: the attitude reference's attitude and position,
// the GPS front end's fix, the motors' output channels and the first battery's current.
#pragma once

#include "estimation/ahrs/ahrs_links.h"

class VehicleCompassLinks : public NV_AHRS_CompassLinks {
public:
    uint8_t gps_fix(Location &loc) override;
    bool motor_output_channel(uint8_t motor, uint8_t &chan) override;
    bool battery_current_amps(float &amps) override;
};
