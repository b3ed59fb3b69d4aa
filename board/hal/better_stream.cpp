/*
 * Supplies a byte stream's default text output and input on top of the operations that a concrete
 * stream implements.
 */
#include "board/hal/better_stream.h"

#include <cstring>

#include "board/hal/print_vprintf.h"

namespace NV_HAL {

void BetterStream::printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
}

void BetterStream::vprintf(const char *fmt, va_list args)
{
    print_vprintf(this, fmt, args);
}

size_t BetterStream::write(const char *text)
{
    return write(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

int16_t BetterStream::read()
{
    uint8_t byte;
    // The byte is widened without a sign, so 0xFF returns 255 and stays distinct from -1.
    return read(byte) ? byte : -1;
}

int32_t BetterStream::read(uint8_t *buffer, uint16_t count)
{
    int32_t n = 0;
    while (n < count) {
        const int16_t byte = read();
        if (byte < 0) {
            break;
        }
        buffer[n++] = uint8_t(byte);
    }
    return n;
}

}  // namespace NV_HAL
