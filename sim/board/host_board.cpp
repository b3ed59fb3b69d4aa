#include "sim/board/host_board.h"

#include <stdio.h>

#include "board/chibios/raw_console.h"
#include "board/common/board_init.h"
#include "sim/board/board_state_file.h"

namespace sim::board {

void write_console_to_stdout(const uint8_t *data, size_t length)
{
    fwrite(data, 1, length, stdout);
    fflush(stdout);
}

Boot::Boot(BoardStateFile &state, FirmwareMain main, const BootConfig &config)
{
    mcu::host::begin_boot(&state.retained());
    set_raw_console_writer(config.console);
    kernel = std::make_unique<kernel::host::Simulation>(config.kernel);
    kernel->start(reset_vector, reinterpret_cast<void *>(main));
}

Boot::~Boot() = default;

// The first thread: the board's late start-up, then the program's main function.
void Boot::reset_vector(void *main)
{
    __late_init();
    reinterpret_cast<FirmwareMain>(main)();
}

bool Boot::run_for(uint64_t us)
{
    run_until([] { return false; }, us);
    return reset() == mcu::host::ResetCause::none;
}

bool Boot::run_until(const std::function<bool()> &done, uint64_t max_us)
{
    if (reset() != mcu::host::ResetCause::none) {
        return false;
    }
    bool finished = false;
    kernel->run_until(
        [&] {
            finished = done();
            return finished || reset() != mcu::host::ResetCause::none;
        },
        max_us);
    return finished;
}

mcu::host::ResetCause Boot::reset() const
{
    return mcu::host::reset_requested();
}

}  // namespace sim::board
