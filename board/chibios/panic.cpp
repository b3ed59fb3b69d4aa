#include <cstdarg>

#include "board/chibios/raw_console.h"
#include "board/common/board_services.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr kernel::Interval FIRST_REPEAT_US = 10000;
constexpr uint16_t REPEAT_MS = 500;

void print(const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    raw_console_vprintf(fmt, copy);
    va_end(copy);
}

// The scheduler's delay once the board has one (on the main thread it keeps the
// ground-station link serviced); the kernel's sleep before that.
void delay_ms(uint16_t ms)
{
    if (NV_HAL::BoardServices *services = NV_HAL::board_services()) {
        services->delay(ms);
        return;
    }
    for (uint16_t i = 0; i < ms; i++) {
        kernel::sleep(1000);
    }
}

}  // namespace

namespace NV_HAL {

void panic(const char *fmt, ...)
{
    NV::internalerror().error(NV_InternalError::error_t::panic, __LINE__);
    va_list args;
    va_start(args, fmt);
    print(fmt, args);
    kernel::sleep(FIRST_REPEAT_US);
    print(fmt, args);
    for (;;) {
        delay_ms(REPEAT_MS);
        print(fmt, args);
    }
}

}  // namespace NV_HAL
