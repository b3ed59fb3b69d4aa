#pragma once

// Start-up hooks called by the start code: __late_init after data and zeroed memory are
// set up and before the static constructors; boardInit from the driver start-up.
extern "C" {
void __late_init();
void boardInit();
}
