#pragma once

#include "core/logger/logger.h"

// Records the terms of one step of one axis in a controller's published information.
inline void record_pid_step(NV_PIDInfo &info, float target, float actual, float error, float P, float I, float D,
                            float FF)
{
    info.target = target;
    info.actual = actual;
    info.error = error;
    info.P = P;
    info.I = I;
    info.D = D;
    info.FF = FF;
}
