/*
 * Answers the compasses' questions from the simulated world and the GPS, servo and battery
 * libraries at the moment of each call, keeping no copy. A source that is absent shows in the
 * return value, which callers check before using the output argument.
 */
#include "sim/raviri_sim/standin_compass_links.h"

#include "board/hal/system.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/gps/gps.h"
#include "sim/board/world_driver.h"

namespace standin {

bool CompassLinks::get_rotation_body_to_ned(Matrix3f &dcm)
{
    sim::world::World *world = sim::board::active_world();
    if (world == nullptr) {
        return false;
    }
    sim::board::advance_world(NV_HAL::micros64());
    const sim::world::Quat &q = world->state().attitude;
    // Column j is body axis j in the earth frame.
    const sim::world::Vec3 x = q.rotate({1.0, 0.0, 0.0});
    const sim::world::Vec3 y = q.rotate({0.0, 1.0, 0.0});
    const sim::world::Vec3 z = q.rotate({0.0, 0.0, 1.0});
    dcm = Matrix3f(Vector3f(float(x.x), float(y.x), float(z.x)), Vector3f(float(x.y), float(y.y), float(z.y)),
                   Vector3f(float(x.z), float(y.z), float(z.z)));
    return true;
}

uint8_t CompassLinks::gps_fix(Location &loc)
{
    const NV_GPS *gps = NV_GPS::get_singleton();
    // loc stays untouched on this path.
    if (gps == nullptr || gps->is_force_disabled()) {
        return NV_GPS::NO_GPS;
    }
    loc = gps->location();
    return gps->status();
}

bool CompassLinks::motor_output_channel(uint8_t motor, uint8_t &chan)
{
    // motor counts from 0, so 0 looks up k_motor1 itself and 3 the function three above it.
    return SRV_Channels::find_channel(SRV_Channel::Aux_servo_function_t(SRV_Channel::k_motor1 + motor), chan);
}

bool CompassLinks::battery_current_amps(float &amps)
{
    const NV_BattMonitor *battery = NV_BattMonitor::get_singleton();
    // The null test comes first, so current_amps is called only on an existing monitor.
    return battery != nullptr && battery->current_amps(amps);
}

}  // namespace standin
