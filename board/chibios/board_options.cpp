#include "board/chibios/board_options.h"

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

bool board_watchdog_option()
{
    uint32_t options = 0;
    return read_board_options(options) && (options & BOARD_OPTION_WATCHDOG) != 0;
}

}  // namespace ChibiOS
