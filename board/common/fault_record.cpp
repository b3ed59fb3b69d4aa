/*
 * Fills the persistent record from the fault's arguments and the running thread, then saves it
 * through the installed board services.
 */
#include "board/common/fault_record.h"

#include "board/common/board_services.h"
#include "platform/kernel/kernel.h"

void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_address, uint32_t lr)
{
    NV_HAL::BoardServices *services = NV_HAL::board_services();
    if (services == nullptr || !services->watchdog_enabled()) {
        return;
    }
    PersistentData &pd = services->persistent_data();
    // A kind of 0 marks the record as free. A later fault leaves the fields alone but still
    // triggers the save below.
    if (pd.fault_kind == 0) {
        pd.fault_line = line;
        pd.fault_kind = fault_type;
        pd.fault_address = fault_address;
        const kernel::Thread *thread = kernel::self();
        pd.fault_prio = thread != nullptr ? kernel::running_priority(thread) : 0;
        if (thread != nullptr && pd.fault_thread[0] == '\0') {
            const char *name = kernel::thread_name(thread);
            // Keeps at most 4 characters without adding a terminator: "logger" becomes "logg".
            for (int i = 0; i < 4 && name[i] != '\0'; i++) {
                pd.fault_thread[i] = name[i];
            }
        }
        pd.fault_icsr = fault_icsr();
        pd.fault_lr = lr;
    }
    services->save_persistent_data();
}
