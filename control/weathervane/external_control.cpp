/*
 * Every command is refused and its arguments are ignored; constructing an object registers it as
 * the singleton, so a later one takes over.
 */
#include "control/weathervane/external_control.h"

NV_ExternalControl *NV_ExternalControl::singleton;

NV_ExternalControl::NV_ExternalControl()
{
    singleton = this;
}

bool NV_ExternalControl::set_linear_velocity_and_yaw_rate(const Vector3f &linear_velocity, float yaw_rate_rads)
{
    (void)linear_velocity;
    (void)yaw_rate_rads;
    return false;
}

bool NV_ExternalControl::set_global_position(const Location &loc)
{
    (void)loc;
    return false;
}
