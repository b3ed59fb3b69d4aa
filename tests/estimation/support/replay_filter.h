// A recorded flight fed to a fresh Kalman filter as the recorded reference drove it: the
// records of each frame go to the data layer and, when the frame's frame-type record
// arrives, the filter is started, stepped and logged as that record says; events, a
// requested origin and the measurements recorded between frames reach the front end
// where they were recorded. The filter's parameters are taken from the log's PARM records.
#pragma once

#include <stddef.h>

#include "tests/core/logger/log_reader.h"
#include "tests/estimation/support/replay_reader.h"

class NavEKF3;
class NV_DAL;

namespace replay {

// Sets every EK3_ parameter the log's PARM records hold (the last value of each); returns
// how many were set.
size_t apply_filter_parameters(const logreader::Log &log);

// Runs the recorded flight through `ekf`, whose data layer is `dal`, in a program whose
// own sensors never run.
void run_filter(NV_DAL &dal, NavEKF3 &ekf, const Replay &replay);

}  // namespace replay
