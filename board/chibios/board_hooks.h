#pragma once

#include "board/common/board_services.h"
#include "core/internal_error/internal_error.h"

namespace ChibiOS {

// The board's side of the foundations and of the internal-error record: the main
// thread, the persistent record and the watchdog option for locks, faults and panic,
// and the mirroring of internal errors into the persistent record.
class BoardHooks : public NV_HAL::BoardServices, public NV_InternalErrorBoard {
public:
    // Installs the hooks.
    void install();
    // After a watchdog reset the live record continues from the previous boot's errors:
    // errors raised in this boot are added to them.
    void continue_errors_from(const PersistentData &previous);

    bool in_main_thread() override;
    PersistentData &persistent_data() override;
    bool watchdog_enabled() override;
    void save_persistent_data() override;
    void delay(uint16_t ms) override;

    void store_errors(uint32_t mask, uint16_t count, uint16_t line) override;
    void store_fault_thread(const char name[4]) override;
    void store_fault_kind(uint8_t kind) override;
    bool soft_armed() override;
    void panic(const char *format, const char *argument) override;

private:
    uint32_t previous_mask = 0;
    uint16_t previous_count = 0;
};

}  // namespace ChibiOS
