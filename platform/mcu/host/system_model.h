// The host model of the processor's system-control registers: what the board's
// state file keeps across resets, and the control the host board uses to start a
// boot and to see that the firmware asked for a reset or that the watchdog bit.
//
// A reset ends the boot: from the moment it is requested the retained state is
// frozen (writes to the backup registers and the reset flags are dropped), as the
// chip does nothing more once in reset, and the host board re-executes the program.
#pragma once

#include <stdint.h>

#include "platform/mcu/system_control.h"

namespace mcu::host {

// The part of the chip that outlives a system reset. Lives in the board state file.
struct RetainedState {
    uint32_t backup[kBackupRegisterCount];
    uint32_t reset_flags;     // reset-cause flags, as the next boot reads them
    uint32_t backup_domain;   // RTC clock selection and enable, as the chip keeps them
    uint8_t unique_id[kUniqueIdLength];
};

// The retained state of a chip that has just been powered on.
void power_on(RetainedState &state, const uint8_t unique_id[kUniqueIdLength]);

// Starts a boot on `state` (which stays the caller's and is written in place): the
// watchdog is off, backup-domain writes are locked, no reset is pending.
void begin_boot(RetainedState *state);

enum class ResetCause : uint8_t { none, software, watchdog };

// The reset that ended the boot, none while it runs.
ResetCause reset_requested();

// The watchdog: whether it runs, and the simulated time at which it resets the
// processor unless refreshed.
bool watchdog_running();
uint64_t watchdog_deadline_us();

// Writes that reached the backup registers in this boot.
uint32_t backup_write_count();

}  // namespace mcu::host
