#pragma once

#include "board/hal/util.h"

namespace ChibiOS {

class Util : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override;

    // After a watchdog reset: loads the persistent record from the backup registers into
    // the live record and keeps a copy of it as the previous boot's record.
    void restore_persistent_data();
    // Copies the live record into the backup registers.
    void save_persistent_data();
};

}  // namespace ChibiOS
