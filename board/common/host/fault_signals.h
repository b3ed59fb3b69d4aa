#pragma once

// The host's stand-in for the processor fault handlers: SIGBUS, SIGSEGV, SIGILL and SIGFPE
// record the fault in the persistent record as a hard, memory-management or usage fault
// (save_fault_watchdog), then end the process with the signal.
void install_fault_signal_hook();
