/*
 * Keeps one unowned report receiver, null until set; a later call replaces it.
 */
#include "board/chibios/monitor_reports.h"

namespace ChibiOS {

namespace {
MonitorReports *installed;
}

void set_monitor_reports(MonitorReports *reports)
{
    installed = reports;
}

MonitorReports *monitor_reports()
{
    return installed;
}

}  // namespace ChibiOS
