#pragma once

// Start-up hooks called by the start code: __early_init before data and zeroed memory
// are set up, __late_init after that and before the static constructors; boardInit
// from the driver start-up.
extern "C" {
void __early_init();
void __late_init();
void boardInit();
}
