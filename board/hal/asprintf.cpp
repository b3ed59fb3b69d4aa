/*
 * Formats text into a heap block of the needed size by formatting twice, first to measure and then
 * to store.
 */
#include "board/hal/asprintf.h"

#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"

namespace NV_HAL {

int vasprintf(char **out, const char *fmt, va_list args)
{
    va_list measure;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length <= 0) {
        return -1;
    }
    char *text = static_cast<char *>(board_malloc(size_t(length) + 1));
    if (text == nullptr) {
        return -1;
    }
    vsnprintf(text, size_t(length) + 1, fmt, args);
    *out = text;
    return length;
}

int asprintf(char **out, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int length = vasprintf(out, fmt, args);
    va_end(args);
    return length;
}

}  // namespace NV_HAL
