#pragma once

#include <stdint.h>

#include "dronecan/dronecan_msgs.h"

// The first DroneCAN driver as the output libraries use it: the servo and ESC commands of
// every output pass, and the broadcasts they ask for.
class NV_DroneCAN {
public:
    // The first DroneCAN driver when `driver_index` is 0 and the first CAN driver speaks
    // DroneCAN; null otherwise.
    static NV_DroneCAN *get_dronecan(uint8_t driver_index);

    // Copies the pulse of every output channel into the driver's actuator commands.
    virtual void SRV_push_servos() = 0;
    // Broadcasts one message; skipped while the driver is not ready.
    virtual void broadcast(const uavcan_equipment_hardpoint_Command &msg) = 0;
    // The notification lights and beeps; until the node sends them they go nowhere.
    virtual void broadcast_lights(const uavcan_equipment_indication_LightsCommand &msg) { (void)msg; }
    virtual void broadcast_beep(const uavcan_equipment_indication_BeepCommand &msg) { (void)msg; }
    // The bus's health for the arming checks: false with the reason in `fail_msg`.
    virtual bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const
    {
        (void)fail_msg, (void)fail_msg_len;
        return true;
    }

protected:
    ~NV_DroneCAN() = default;
};
