/*
 * Keeps the installed services pointer for the foundations; a later install replaces it.
 */
#include "board/common/board_services.h"

namespace NV_HAL {

namespace {
BoardServices *installed;
}

void set_board_services(BoardServices *services)
{
    installed = services;
}

BoardServices *board_services()
{
    return installed;
}

}  // namespace NV_HAL
