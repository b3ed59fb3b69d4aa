/*
 * Answers the compass code's questions about GPS, motor outputs and battery current from the
 * singletons, reporting failure when one is absent.
 */
#include "vehicle/compass_links.h"

#include "io/srv_channel/srv_channels.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/gps/gps.h"

uint8_t VehicleCompassLinks::gps_fix(Location &loc)
{
    const NV_GPS *gps = NV_GPS::get_singleton();
    if (gps == nullptr || gps->is_force_disabled()) {
        return NV_GPS::NO_GPS;
    }
    // Filled in whatever the fix quality, so the returned status decides whether the location is
    // usable.
    loc = gps->location();
    return gps->status();
}

bool VehicleCompassLinks::motor_output_channel(uint8_t motor, uint8_t &chan)
{
    // Motors count from zero: motor 0 is k_motor1.
    return SRV_Channels::find_channel(SRV_Channel::Aux_servo_function_t(SRV_Channel::k_motor1 + motor), chan);
}

bool VehicleCompassLinks::battery_current_amps(float &amps)
{
    const NV_BattMonitor *battery = NV_BattMonitor::get_singleton();
    return battery != nullptr && battery->current_amps(amps);
}
