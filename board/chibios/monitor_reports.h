#pragma once

#include <cstdint>

#include "board/hal/persistent_data.h"

namespace ChibiOS {

// Where the monitor thread's reports go: the logger's MON, WDOG and DLCK records and
// the ground-station text. The logger and the ground-station library install their
// implementation; without one the monitor still raises its internal errors and
// breaks deadlocks, it just reports nothing.
class MonitorReports {
public:
    // The main loop has not patted the watchdog for `loop_delay_ms` (200 ms or more).
    virtual void log_main_loop_delay(uint32_t loop_delay_ms, const PersistentData &record) = 0;
    // The previous boot's record after a watchdog reset.
    virtual void log_watchdog_record(const PersistentData &last_boot) = 0;
    // A mutex the main thread was blocked on was taken away from `owner_name`.
    virtual void log_deadlock(uint16_t semaphore_line, const char *owner_name, const void *mutex) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;

protected:
    ~MonitorReports() = default;
};

void set_monitor_reports(MonitorReports *reports);
MonitorReports *monitor_reports();

}  // namespace ChibiOS
