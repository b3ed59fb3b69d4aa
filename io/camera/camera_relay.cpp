/*
 * Pulses the camera relay: trigger_pic sets the on level and loads a countdown, and update writes
 * the opposite level once the count has run out.
 */
#include "io/camera/camera_relay.h"

#include "io/relay/relay.h"

void NV_Camera_Relay::update()
{
    // A count of 5 holds the level through five updates; the sixth writes the off level.
    if (trigger_counter > 0) {
        trigger_counter--;
    } else if (NV_Relay *relay = NV::relay()) {
        relay->set(NV_Relay_Params::FUNCTION::CAMERA, !relay_level_on());
    }
    NV_Camera_Backend::update();
}

bool NV_Camera_Relay::trigger_pic()
{
    NV_Relay *relay = NV::relay();
    if (trigger_counter > 0 || relay == nullptr) {
        return false;
    }
    relay->set(NV_Relay_Params::FUNCTION::CAMERA, relay_level_on());
    trigger_counter = duration_in_updates();
    return true;
}
