// The standard library's printf family, which the link replaces by these: all formatted
// output goes through the board's own engine, in single precision.
#include <cstdarg>
#include <cstddef>

#include "board/chibios/raw_console.h"
#include "board/hal/asprintf.h"
#include "board/hal/buffer_printer.h"

extern "C" {

int __wrap_vsnprintf(char *buffer, size_t size, const char *fmt, va_list args)
{
    return NV_HAL::vsnprintf(buffer, size, fmt, args);
}

int __wrap_snprintf(char *buffer, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int length = NV_HAL::vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return length;
}

int __wrap_vasprintf(char **out, const char *fmt, va_list args)
{
    return NV_HAL::vasprintf(out, fmt, args);
}

int __wrap_asprintf(char **out, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int length = NV_HAL::vasprintf(out, fmt, args);
    va_end(args);
    return length;
}

// Before the console port runs, and for panic: straight to the USB serial driver.
int __wrap_vprintf(const char *fmt, va_list args)
{
    raw_console_vprintf(fmt, args);
    return 0;
}

int __wrap_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf_console_hook(fmt, args);
    va_end(args);
    return 0;
}

}  // extern "C"
