// The processor's unique id as the board can read it.
#pragma once

#include <stdint.h>
#include <string.h>

#include "board/hwdef.h"
#include "platform/mcu/system_control.h"

namespace board {

// Zeros on a board whose processor has no id to read (the emulator's machine faults on
// the id's address).
inline void read_board_id(uint8_t id[mcu::kUniqueIdLength])
{
    if (hwdef::FEATURE_UNIQUE_ID) {
        mcu::read_unique_id(id);
    } else {
        memset(id, 0, mcu::kUniqueIdLength);
    }
}

}  // namespace board
