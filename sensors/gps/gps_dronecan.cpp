#include "sensors/gps/gps_dronecan.h"

NV_GPS_Backend *NV_GPS_DroneCAN::probe(NV_GPS &, NV_GPS::GPS_State &)
{
    return nullptr;
}

bool NV_GPS_DroneCAN::backends_healthy(char *, uint16_t)
{
    return true;
}
