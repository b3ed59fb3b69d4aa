// The host board's boot: what the processor does from reset until the next reset.
//
// A boot creates the kernel on simulated time over the board state file, runs the
// board's start-up hook and then the program's main function on the first thread,
// and lasts until the firmware resets the board (a reset request or the watchdog) or
// the controller stops running it. A reset re-executes the program: the caller ends
// this process image (raviri-sim re-executes itself, tests start a fresh process), so
// every static object of the firmware starts as after a real reset, while the state
// file and the open endpoints (descriptors kept across exec) survive.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/system_model.h"
#include "sim/board/board_state_file.h"

namespace sim::board {

// The program's main function, as the board's reset code calls it.
using FirmwareMain = void (*)();

// Where a copy of the raw console path's text goes (start-up messages and panic, which
// the firmware sends straight to the USB port); null for none.
using ConsoleWriter = void (*)(const uint8_t *data, size_t length);
void write_console_to_stdout(const uint8_t *data, size_t length);

struct BootConfig {
    kernel::host::Config kernel;
    ConsoleWriter console = write_console_to_stdout;
};

class Boot {
public:
    // Powers the board up on `state` (which must stay open for the whole boot): the
    // chip's models start from their power-on state, so models of the world outside the
    // pads (pulse generators, bus chips, a CAN bus) are attached after this. The USB
    // and serial endpoints may be attached before.
    Boot(BoardStateFile &state, FirmwareMain main, const BootConfig &config = BootConfig());
    ~Boot();
    Boot(const Boot &) = delete;
    Boot &operator=(const Boot &) = delete;

    // Runs `us` of simulated time, or until the firmware resets the board. False once
    // the boot has ended in a reset.
    bool run_for(uint64_t us);
    // Runs until `done()`, a reset or `max_us` have passed. True when `done()` ended it.
    bool run_until(const std::function<bool()> &done, uint64_t max_us);

    // How the boot ended: none while the board runs.
    mcu::host::ResetCause reset() const;
    kernel::host::Simulation &simulation() { return *kernel; }

private:
    static void reset_vector(void *main);
    std::unique_ptr<kernel::host::Simulation> kernel;
};

}  // namespace sim::board
