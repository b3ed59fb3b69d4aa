#include "vehicle/mode_stabilize.h"

#include "control/motors/motors_multiraviri.h"

void ModeStabilize::run()
{
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::SHUT_DOWN);
}
