#pragma once

#include <cstdarg>
#include <cstdint>

namespace NV_HAL {
class BetterStream;
}

// Formats `fmt` with `args` into `stream`, one character at a time through its write(byte).
// Supports the flags - + space # 0, a width, a precision, the lengths l, ll and h and the
// conversions c s d i u x X o p e f g E F G; an unknown conversion or a second '.' in a
// precision ends the output there. Floats are formatted in single precision.
void print_vprintf(NV_HAL::BetterStream *stream, const char *fmt, va_list args);

// Writes the digits of `value` in base 8, 10 or 16, least significant first, with capital
// hexadecimal digits; returns the end of the digits (no terminator).
char *ultoa_invert(uint32_t value, char *buffer, uint8_t base);
char *ulltoa_invert(uint64_t value, char *buffer, uint8_t base);
