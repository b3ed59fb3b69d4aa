// The kernel's side of outside input (outside_input.h).
#pragma once

#include <chrono>

#include "sim/clock/clock.h"

namespace kernel::host {

// Posts the pending outside calls on `clock` at its current time; true when any.
bool take_outside_input(sim::Clock& clock);

// Waits for the wall clock to reach `until`; returns early, true, when outside input
// arrives.
bool wait_wall_clock(std::chrono::steady_clock::time_point until);

}  // namespace kernel::host
