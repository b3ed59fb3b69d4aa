/*
 * Stateless yaw arithmetic in centidegrees, kept free of the vehicle object so that everything it
 * needs arrives as arguments.
 */
#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/auto_yaw.h"

namespace auto_yaw_steps {

namespace {
// Squared speed (cm/s) from which the direction of travel is followed.
constexpr float LOOK_AHEAD_SPEED_SQ_MIN = 10000.0f;
}  // namespace

// From 35000 to 9000 the wrapped offset is 10000; direction -1 turns that into -26000, the long
// way round.
float fixed_yaw_offset_cd(float angle_cd, float yaw_angle_cd, int8_t direction)
{
    float offset = wrap_180_cd(angle_cd - yaw_angle_cd);
    if (direction < 0 && offset > 0.0f) {
        offset -= 36000.0f;
    } else if (direction > 0 && offset < 0.0f) {
        offset += 36000.0f;
    }
    return offset;
}

float fixed_yaw_slew_cds(float turn_rate_ds, float slew_max_ds)
{
    return (turn_rate_ds > 0.0f ? fminf(turn_rate_ds, slew_max_ds) : slew_max_ds) * 100.0f;
}

float take_slew_step(float &offset_cd, float dt, float slew_rate_cds)
{
    // With 500 cd left, 0.1 s at 3000 cd/s takes 300, and the next step takes the remaining 200,
    // leaving exactly zero.
    const float step = constrain_float(offset_cd, -dt * slew_rate_cds, dt * slew_rate_cds);
    offset_cd -= step;
    return step;
}

float look_ahead_yaw_cd(const Vector2f &velocity_cms, float last_cd)
{
    if (velocity_cms.length_squared() <= LOOK_AHEAD_SPEED_SQ_MIN) {
        return last_cd;
    }
    return wrap_360_cd(degrees(atan2f(velocity_cms.y, velocity_cms.x)) * 100.0f);
}

}  // namespace auto_yaw_steps
