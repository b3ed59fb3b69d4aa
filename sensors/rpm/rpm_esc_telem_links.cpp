/*
 * Forwards the two link calls: averages come from the telemetry singleton, measured speeds leave
 * through the inherited backend.
 */
#include "sensors/rpm/rpm_esc_telem_links.h"

#include "io/esc_telem/esc_telem.h"

float NV_RPM_ESC_Telem_Links::esc_average_motor_rpm(uint32_t mask)
{
    return NV::esc_telem()->get_average_motor_rpm(mask);
}

void NV_RPM_ESC_Telem_Links::esc_update_rpm(uint8_t esc, float rpm, float error_rate)
{
    update_rpm(esc, rpm, error_rate);
}
