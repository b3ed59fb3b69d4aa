#pragma once

#include "core/math/vector3.h"

// The compensation of each motor's magnetic interference on compass slot 0. It stays
// disabled until the per-motor calibration is built; the corrections ask it first.
class Compass_PerMotor {
public:
    bool enabled() const { return false; }
    // The interference of the motors' present outputs, milligauss.
    Vector3f compensation() const { return Vector3f(); }
};
