// What the stand-in vehicle gives its compasses until the vehicle exists: the attitude
// reference's attitude and position, the GPS front end's fix, the motors' output channels
// and the first battery's current. It does not fly and runs no yaw estimator.
#pragma once

#include "estimation/ahrs/ahrs_links.h"

namespace standin {

class CompassLinks : public NV_AHRS_CompassLinks {
public:
    uint8_t gps_fix(Location &loc) override;
    bool motor_output_channel(uint8_t motor, uint8_t &chan) override;
    bool battery_current_amps(float &amps) override;
};

}  // namespace standin
