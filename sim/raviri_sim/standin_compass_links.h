// What the stand-in vehicle gives its compasses until the estimator and the vehicle
// exist: the world's attitude as the estimator's, the GPS front end's fix, and the first
// battery's current. It has no position estimate, does not fly and runs no yaw estimator.
#pragma once

#include "sensors/compass/compass_links.h"

namespace standin {

class CompassLinks : public NV_CompassLinks {
public:
    bool get_rotation_body_to_ned(Matrix3f &dcm) override;
    uint8_t gps_fix(Location &loc) override;
    bool motor_output_channel(uint8_t motor, uint8_t &chan) override;
    bool battery_current_amps(float &amps) override;
};

}  // namespace standin
