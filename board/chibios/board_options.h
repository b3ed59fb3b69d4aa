#pragma once

#include <cstdint>

namespace ChibiOS {

// Bit 0 of BRD_OPTIONS: run the hardware watchdog (and keep the persistent record).
constexpr uint32_t BOARD_OPTION_WATCHDOG = 1u << 0;

// How the board reads the board-configuration option BRD_OPTIONS: the
// board-configuration library installs a reader when it is constructed. Without one
// the board has no board-configuration object: no watchdog, no persistent record.
using BoardOptionsReader = bool (*)(uint32_t &options);
void set_board_options_reader(BoardOptionsReader reader);

// True, with the options, when a board-configuration object exists.
bool read_board_options(uint32_t &options);
// Whether the watchdog option is set.
bool board_watchdog_option();

}  // namespace ChibiOS
