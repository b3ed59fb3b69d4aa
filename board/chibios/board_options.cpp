#include "board/chibios/board_options.h"

#include "board/hwdef.h"

namespace ChibiOS {

namespace {
BoardOptionsReader options_reader;
}

void set_board_options_reader(BoardOptionsReader reader)
{
    options_reader = reader;
}

bool read_board_options(uint32_t &options)
{
    return options_reader != nullptr && options_reader(options);
}

// Only on a board with the watchdog: without it there is neither the watchdog to start
// nor the backup domain the monitor keeps its record in (the emulator's machine would
// wait for ever for the backup domain's clock).
bool board_watchdog_option()
{
    uint32_t options = 0;
    return hwdef::FEATURE_WATCHDOG && read_board_options(options) && (options & BOARD_OPTION_WATCHDOG) != 0;
}

}  // namespace ChibiOS
