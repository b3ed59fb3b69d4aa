#pragma once

#include "core/location/location.h"
#include "core/math/vector3.h"

// The interface through which an outside controller may command the vehicle. This base
// refuses every command; the vehicle registers a subclass that accepts the commands its
// modes can fly. One instance per system.
class NV_ExternalControl {
public:
    NV_ExternalControl();
    virtual ~NV_ExternalControl() = default;
    NV_ExternalControl(const NV_ExternalControl &) = delete;
    NV_ExternalControl &operator=(const NV_ExternalControl &) = delete;

    // Velocity m/s north-east-down and yaw rate rad/s; false when refused.
    virtual bool set_linear_velocity_and_yaw_rate(const Vector3f &linear_velocity, float yaw_rate_rads);
    virtual bool set_global_position(const Location &loc);

    static NV_ExternalControl *get_singleton() { return singleton; }

protected:
    static NV_ExternalControl *singleton;
};
