// Stand-ins for the yaw alignments from GPS velocity and from the yaw estimator that the
// control step and the position fusion call: neither aligns the yaw yet.
#include "estimation/ekf3/nav_ekf3_core.h"

void NavEKF3_core::realignYawGPS(bool) {}

bool NavEKF3_core::EKFGSF_resetMainFilterYaw(bool)
{
    return false;
}
