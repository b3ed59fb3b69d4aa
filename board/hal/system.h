#pragma once

#include <cstdint>

#include "board/hal/printf_format.h"

// Time since boot and the orderly stop. The clocks are safe from any thread and from
// interrupt handlers.
namespace NV_HAL {

// Microseconds since boot on the kernel's 64-bit clock.
uint64_t micros64();
// micros64() / 1000.
uint64_t millis64();
// micros64() / 1000 truncated to 32 bits: it wraps to 0 while millis64() goes on.
uint32_t millis();
// A separate 32-bit clock built from the 16-bit hardware counter; it wraps after about
// 71.6 minutes. Only the 16-bit step since the last read is added, so it must be read at
// least once every 65.5 ms (the 1 kHz board threads do).
uint32_t micros();
// The raw 16-bit counter, and the low 16 bits of millis().
uint16_t micros16();
uint16_t millis16();

// Stops the system for a programming error: raises the internal error "panic" and prints
// the message on the USB console at once, after 10 ms and then every 500 ms, for ever.
[[noreturn]] void panic(const char *fmt, ...) NV_PRINTF_FORMAT(1, 2);

}  // namespace NV_HAL
