// Input from outside the simulation: OS threads that are not firmware threads (the
// readers of TCP, stdio and pty endpoints) hand the kernel a callback to run in
// interrupt context. The kernel takes pending callbacks whenever every context waits
// and runs them at the current simulated time; with a speed factor the wait for the
// wall clock is cut short, so the input is stamped with the paced time.
//
// Input from outside makes a run depend on the wall clock. Tests that must be
// deterministic feed bytes through scripted streams, which post at fixed simulated
// times on the clock and use no OS thread.
#pragma once

#include "sim/clock/event_queue.h"

namespace kernel::host {

// Any OS thread: asks for `fn(arg)` to run in interrupt context at the paced time.
void post_outside_input(sim::EventFn fn, void* arg);

// Drops every pending call for `arg` (its owner is going away). Any OS thread.
void cancel_outside_input(void* arg);

}  // namespace kernel::host
