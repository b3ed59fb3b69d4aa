#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "board/hal/printf_format.h"

// The start-up console path: text goes straight to the USB serial driver, without the
// console port's rings, so that it works before the serial driver runs and from panic.
// The USB layer installs the writer (which starts USB when it is not yet started); until
// then the text is dropped.
using RawConsoleWriter = void (*)(const uint8_t *data, size_t length);
void set_raw_console_writer(RawConsoleWriter writer);

// Prints on the raw console path.
void raw_console_vprintf(const char *fmt, va_list args) NV_PRINTF_FORMAT(1, 0);

// What console_printf prints with: raw_console_vprintf until the console port has its
// transmit ring, then the console port's own printing.
extern void (*vprintf_console_hook)(const char *fmt, va_list args);

// The firmware's printf: prints through vprintf_console_hook.
void console_printf(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);
