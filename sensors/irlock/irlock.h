#pragma once

// The IR beacon sensor for precision landing: the base keeps the last target (a point on
// the plane 1 m in front of the lens) and whether the camera answers; the body-frame unit
// vector towards the target follows from it.

#include <stdint.h>

#include "core/math/vector3.h"

class IRLock {
public:
    virtual ~IRLock() = default;

    // Starts the camera on I2C bus `bus` (bus 1 when negative).
    virtual void init(int8_t bus) = 0;
    // True when a new target arrived since the last call.
    virtual bool update() = 0;

    bool healthy() const { return _flags.healthy; }
    // The unit vector towards the target in the body frame; false while not healthy.
    bool get_unit_vector_body(Vector3f &ret) const;
    uint32_t last_update_ms() const { return _last_update_ms; }

protected:
    struct {
        bool healthy;
    } _flags = {};
    // When `update` last saw a new target, ms.
    uint32_t _last_update_ms = 0;
    struct {
        uint32_t timestamp;  // ms
        float pos_x;
        float pos_y;
        float pos_z;
    } _target_info = {};
};
