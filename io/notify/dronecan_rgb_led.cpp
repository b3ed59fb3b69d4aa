/*
 * Broadcasts the chosen colour as a single DroneCAN lights command, looking up the driver on each
 * call so that one appearing later is still found.
 */
#include "io/notify/dronecan_rgb_led.h"

#include "can/manager/dronecan.h"

namespace {
constexpr RGBLed::Levels LEVELS{0, 255, 204, 102};
}  // namespace

DroneCAN_RGB_LED::DroneCAN_RGB_LED() : RGBLed(LEVELS) {}

bool DroneCAN_RGB_LED::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    NV_DroneCAN *dronecan = NV_DroneCAN::get_dronecan(0);
    if (dronecan == nullptr) {
        return false;
    }
    uavcan_equipment_indication_LightsCommand msg{};
    msg.commands.len = 1;
    msg.commands.data[0].light_id = 0;
    // Packs to 5, 6 and 5 bits: 204 becomes 25, 51 and 25.
    msg.commands.data[0].color = {uint8_t(red >> 3), uint8_t(green >> 2), uint8_t(blue >> 3)};
    dronecan->broadcast_lights(msg);
    return true;
}
