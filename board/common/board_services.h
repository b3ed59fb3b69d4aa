#pragma once

#include <cstdint>

#include "board/hal/persistent_data.h"

namespace NV_HAL {

// What the board's foundations (locks, faults, panic) need from the board spine that is
// built on top of them: the main thread, the live persistent record, the watchdog option and
// the scheduler's delay. The board installs its implementation once these exist; until then
// no wait is traced, no fault is recorded and panic sleeps on the kernel directly.
class BoardServices {
public:
    virtual bool in_main_thread() = 0;
    // The live persistent diagnostic record.
    virtual PersistentData &persistent_data() = 0;
    // Bit 0 of BRD_OPTIONS: the hardware watchdog runs and the persistent record is kept.
    virtual bool watchdog_enabled() = 0;
    // Copies the persistent record into the RTC backup registers at once.
    virtual void save_persistent_data() = 0;
    // The scheduler's millisecond delay, which keeps the ground-station link serviced when
    // called on the main thread.
    virtual void delay(uint16_t ms) = 0;

protected:
    ~BoardServices() = default;
};

void set_board_services(BoardServices *services);
// Null until the board has installed its services.
BoardServices *board_services();

}  // namespace NV_HAL
