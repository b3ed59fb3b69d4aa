// Starting the Cortex-M4F kernel from the reset code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/kernel.h"

namespace kernel::target {

struct StartConfig {
  uint32_t timer_clock_hz = 0;  // input clock of the kernel's system timer (TIM4)
  // A periodic tick, for a machine whose timer raises no compare interrupt: SysTick,
  // counting systick_clock_hz, interrupts tick_hz times a second and ends the waits
  // and runs the timers that have come due. 0: tickless, on TIM4's compare.
  uint32_t tick_hz = 0;
  uint32_t systick_clock_hz = 0;
  MemoryRegion main_ram;
  MemoryRegion ccm_ram;
  uint8_t* core_base = nullptr;  // the free part of main RAM, for the core allocator
  size_t core_size = 0;
  StackView interrupt_stack;     // the handlers' stack (the main stack pointer's)
};

// Sets up memory and the time base, creates `main` with a working area of
// `main_stack` bytes from the core allocator, and becomes the idle thread: from here
// the reset code runs no more. Interrupts must be disabled on entry.
[[noreturn]] void start(ThreadFunction main, void* arg, size_t main_stack, Priority priority,
                        const StartConfig& config);

}  // namespace kernel::target
