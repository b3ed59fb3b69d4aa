/*
 * Starts and runs the inherited attitude controller directly, bypassing Guided's sub-mode
 * selection.
 */
#include "vehicle/mode_guided_nogps.h"

bool ModeGuidedNoGPS::init(bool ignore_checks)
{
    (void)ignore_checks;
    angle_control_start();
    return true;
}

void ModeGuidedNoGPS::run()
{
    angle_control_run();
}
