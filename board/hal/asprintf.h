#pragma once

#include <cstdarg>

#include "board/hal/printf_format.h"

namespace NV_HAL {

// Formats into a new zero-filled block from the board's heap and stores it in `*out`;
// returns the length. An empty result, or no memory, gives -1 and leaves `*out` unchanged.
// The caller frees the block with board_free.
int vasprintf(char **out, const char *fmt, va_list args) NV_PRINTF_FORMAT(2, 0);
int asprintf(char **out, const char *fmt, ...) NV_PRINTF_FORMAT(2, 3);

}  // namespace NV_HAL
