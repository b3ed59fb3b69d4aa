#pragma once

#include <cstdint>

#include "board/hal/hal.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {
class AnalogIn;
class RCInput;
class RCOutput;
class Scheduler;
class Util;
}  // namespace ChibiOS

// The board's HAL object: one static instance holding the board's drivers.
class HAL_ChibiOS : public NV_HAL::HAL {
public:
    constexpr explicit HAL_ChibiOS(const Drivers &drivers) : NV_HAL::HAL(drivers) {}

    // Starts USB, the console and analog input and the board threads, runs the vehicle's
    // setup at low priority, starts the watchdog when the board option asks for it, then
    // calls the vehicle's loop for ever.
    void run(int argc, char *const argv[], Callbacks *callbacks) const override;
};

// The main thread, valid once `run` has begun.
kernel::Thread *get_main_thread();

// Sets the calling thread's base priority; the running priority rises at once, and a
// priority lent by a held mutex is kept until the mutex is given.
void hal_chibios_set_priority(uint8_t priority);

// The board's own drivers behind the interface pointers.
ChibiOS::Scheduler &hal_chibios_scheduler();
ChibiOS::Util &hal_chibios_util();
ChibiOS::AnalogIn &hal_chibios_analogin();
ChibiOS::RCInput &hal_chibios_rcin();
ChibiOS::RCOutput &hal_chibios_rcout();
