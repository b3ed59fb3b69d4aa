#pragma once

#include "core/filter/slew_limiter.h"
#include "core/math/vector2.h"

// The slew rate of a horizontal vector: a slew limiter per axis that only measures.
class SlewCalculator2D {
public:
    SlewCalculator2D();
    // The limiters refer to this object's own settings.
    SlewCalculator2D(const SlewCalculator2D &) = delete;
    SlewCalculator2D &operator=(const SlewCalculator2D &) = delete;

    // Nothing for a dt below FLT_EPSILON.
    void update(const Vector2f &sample, float dt);
    // The combined slew rate of both axes.
    float get_slew_rate() const;

private:
    const float slew_rate_max = 0.0f;
    const float slew_rate_tau = 1.0f;
    SlewLimiter xlimit;
    SlewLimiter ylimit;
};
