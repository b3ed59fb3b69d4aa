/*
 * Feeds each axis of a vector through its own limiter, whose maximum of zero makes it measure
 * without limiting, and joins both rates as a Euclidean length.
 */
#include "core/filter/slew_calculator_2d.h"

SlewCalculator2D::SlewCalculator2D()
    : xlimit(slew_rate_max, slew_rate_tau), ylimit(slew_rate_max, slew_rate_tau)
{
}

void SlewCalculator2D::update(const Vector2f &sample, float dt)
{
    if (!is_positive(dt)) {
        return;
    }
    xlimit.modifier(sample.x, dt);
    ylimit.modifier(sample.y, dt);
}

float SlewCalculator2D::get_slew_rate() const
{
    const float x = xlimit.get_slew_rate();
    const float y = ylimit.get_slew_rate();
    return safe_sqrt(x * x + y * y);
}
