#pragma once

#include <cstdint>

#include "board/hal/persistent_data.h"
#include "board/hal/system.h"

namespace NV_HAL {

// The board's utilities. This part holds the persistent diagnostic record: the live
// copy, which the board saves to the backup registers, and the copy restored from the
// previous boot after a watchdog reset.
class Util {
public:
    // Records the armed state; the persistent record follows it, except after a watchdog
    // reset, where it keeps what the previous boot left for the whole boot.
    virtual void set_soft_armed(bool armed)
    {
        if (armed == soft_armed) {
            return;
        }
        soft_armed = armed;
        last_armed_change_ms = millis();
        if (!was_watchdog_reset()) {
            persistent_data.was_armed = armed;
        }
    }
    bool get_soft_armed() const { return soft_armed; }
    uint32_t get_last_armed_change() const { return last_armed_change_ms; }

    // Whether this boot began with a reset by the independent watchdog.
    virtual bool was_watchdog_reset() const = 0;

    PersistentData persistent_data{};
    PersistentData last_persistent_data{};

protected:
    ~Util() = default;

    bool soft_armed = false;
    uint32_t last_armed_change_ms = 0;
};

}  // namespace NV_HAL
