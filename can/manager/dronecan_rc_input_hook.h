#pragma once

#include "can/manager/dronecan_transfer.h"
#include "dronecan/dronecan_msgs.h"

// How the DroneCAN node reaches the RC input's DroneCAN backend without linking the RC
// input's code into every program that has a node: the RC input installs the hook at
// program start wherever it is linked in, and the node calls it when it subscribes and
// for each RCInput it decodes.
struct NV_DroneCAN_RcInputHook {
    // The subscription's name when it could not be allocated; null otherwise.
    const char *(*subscribe)(NV_DroneCAN *driver);
    void (*handle)(const NV_DroneCAN_Transfer &transfer, const dronecan_sensors_rc_RCInput &msg);
};

void NV_DroneCAN_set_rc_input_hook(const NV_DroneCAN_RcInputHook *hook);
// Null until the RC input installs it.
const NV_DroneCAN_RcInputHook *NV_DroneCAN_rc_input_hook();
