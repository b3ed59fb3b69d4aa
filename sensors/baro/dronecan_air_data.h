#pragma once

// What the DroneCAN node tells the barometer and airspeed backends of each air-data
// message it decodes (the generated message types), and the registry of senders they
// keep. The node calls the backends' handlers on its CAN thread.

#include "can/manager/dronecan_transfer.h"
#include "dronecan/dronecan_msgs.h"
