#pragma once

#include <stdint.h>

#include "sensors/gps/gps.h"

// GPS receivers on DroneCAN. Until the DroneCAN node exists no receiver is ever seen on
// the bus: the probe binds nothing and the pre-arm check of the node-id overrides passes.
class NV_GPS_DroneCAN {
public:
    // The backend bound to a receiver found for this instance, or null.
    static NV_GPS_Backend *probe(NV_GPS &gps, NV_GPS::GPS_State &state);
    static bool backends_healthy(char *failure_msg, uint16_t failure_msg_len);
};
