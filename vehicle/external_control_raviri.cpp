/*
 * Passes outside velocity commands on to Guided once mode and arming allow it, turning metres
 * north-east-down into centimetres north-east-up.
 */
#include "vehicle/external_control_raviri.h"

#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

bool NV_ExternalControl_Raviri::ready_for_external_control() const
{
    return raviri.flightmode->in_guided_mode() && raviri.motors->armed();
}

bool NV_ExternalControl_Raviri::set_linear_velocity_and_yaw_rate(const Vector3f &linear_velocity, float yaw_rate_rads)
{
    if (!ready_for_external_control()) {
        return false;
    }
    const bool use_yaw_rate = !isnan(yaw_rate_rads);
    const float yaw_rate_cds = use_yaw_rate ? degrees(yaw_rate_rads) * 100.0f : 0.0f;
    // Only z changes sign: (1, 0, -2) m/s, a climb, becomes (100, 0, 200) cm/s.
    const Vector3f velocity_neu_cms(linear_velocity.x * 100.0f, linear_velocity.y * 100.0f,
                                    -linear_velocity.z * 100.0f);
    raviri.mode_guided.set_velocity(velocity_neu_cms, false, 0.0f, use_yaw_rate, yaw_rate_cds);
    return true;
}
