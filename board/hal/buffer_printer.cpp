/*
 * Formats text into a bounded buffer by printing to a stream that drops what does not fit but goes
 * on counting.
 */
#include "board/hal/buffer_printer.h"

#include "board/hal/print_vprintf.h"

size_t BufferPrinter::write(uint8_t byte)
{
    if (offered < capacity) {
        buffer[offered] = char(byte);
    }
    offered++;
    return 1;
}

size_t BufferPrinter::write(const uint8_t *data, size_t length)
{
    size_t written = 0;
    for (size_t i = 0; i < length; i++) {
        written += write(data[i]);
    }
    return written;
}

namespace NV_HAL {

int vsnprintf(char *buffer, size_t size, const char *fmt, va_list args)
{
    // One place is kept for the terminator; the test stops a size of 0 from wrapping to a huge
    // capacity.
    BufferPrinter printer(buffer, size > 0 ? size - 1 : 0);
    print_vprintf(&printer, fmt, args);
    if (size > 0) {
        // With size 8, a text of 5 characters gets its terminator at index 5 and one of 12
        // characters at index 7.
        buffer[printer.count() < size ? printer.count() : size - 1] = '\0';
    }
    return int(printer.count());
}

int snprintf(char *buffer, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int length = vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return length;
}

}  // namespace NV_HAL
