/*
 * Connects the low-level board services and the internal-error record to the HAL objects that do
 * the work. After install both call this object through the pointers they were given, so it must
 * outlive them. Most hooks only forward; the error hooks write into the live persistent record.
 */
#include "board/chibios/board_hooks.h"

#include <cstring>

#include "board/chibios/board_options.h"
#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/util.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"

namespace ChibiOS {

void BoardHooks::install()
{
    NV_HAL::set_board_services(this);
    NV_InternalError::set_board(this);
}

void BoardHooks::continue_errors_from(const PersistentData &previous)
{
    // Only values are copied, so the live record may be overwritten afterwards.
    previous_mask = previous.ierr_mask;
    previous_count = previous.ierr_count;
}

bool BoardHooks::in_main_thread()
{
    return hal.scheduler->in_main_thread();
}

PersistentData &BoardHooks::persistent_data()
{
    return hal_chibios_util().persistent_data;
}

bool BoardHooks::watchdog_enabled()
{
    return board_watchdog_option();
}

void BoardHooks::save_persistent_data()
{
    hal_chibios_util().save_persistent_data();
}

void BoardHooks::delay(uint16_t ms)
{
    hal.scheduler->delay(ms);
}

void BoardHooks::store_errors(uint32_t mask, uint16_t count, uint16_t line)
{
    PersistentData &record = persistent_data();
    // Computed from the previous boot's base, not from the record itself, so repeated calls with
    // growing totals do not add up twice: with a previous count of 3, calls with 1 and then 2
    // store 4 and then 5.
    record.ierr_mask = previous_mask | mask;
    record.ierr_count = uint16_t(previous_count + count);
    record.ierr_line = line;
}

void BoardHooks::store_fault_thread(const char name[4])
{
    // The size comes from the destination because the array parameter is really a pointer; the
    // name is copied without adding a terminator.
    memcpy(persistent_data().fault_thread, name, sizeof(persistent_data().fault_thread));
}

void BoardHooks::store_fault_kind(uint8_t kind)
{
    persistent_data().fault_kind = kind;
}

bool BoardHooks::soft_armed()
{
    return hal_chibios_util().get_soft_armed();
}

void BoardHooks::panic(const char *format, const char *argument)
{
    NV_HAL::panic(format, argument);
}

}  // namespace ChibiOS
