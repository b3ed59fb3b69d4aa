#pragma once

#include "control/weathervane/external_control.h"

// An outside controller's commands, flown by Guided while the vehicle is armed in a
// guided mode. A global position is not taken: the base refuses it.
class NV_ExternalControl_Raviri : public NV_ExternalControl {
public:
    // Velocity m/s north-east-down; a yaw rate (rad/s) that is not a number leaves the
    // heading to Guided.
    bool set_linear_velocity_and_yaw_rate(const Vector3f &linear_velocity, float yaw_rate_rads) override;

private:
    bool ready_for_external_control() const;
};
