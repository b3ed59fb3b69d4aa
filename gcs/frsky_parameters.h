// The FrSky passthrough's sensor ids and options (group FRSKY_ of the vehicle base).
#pragma once

#include <stdint.h>

#include "core/param/param.h"

class NV_Frsky_Parameters {
public:
    // Bit 0 of OPTIONS: the 0x5005 word alternates between ground speed and airspeed.
    static constexpr int8_t OPTION_AIRSPEED_AND_GROUNDSPEED = 1 << 0;
    // A sensor id of -1: none.
    static constexpr int8_t SENSOR_NONE = -1;

    NV_Frsky_Parameters();
    NV_Frsky_Parameters(const NV_Frsky_Parameters &) = delete;
    NV_Frsky_Parameters &operator=(const NV_Frsky_Parameters &) = delete;

    static NV_Frsky_Parameters *get_singleton() { return _singleton; }

    NV_Int8 _uplink_id;
    NV_Int8 _dnlink_id;
    NV_Int8 _dnlink1_id;
    NV_Int8 _dnlink2_id;
    NV_Int8 _options;

    static const NV_Param::GroupInfo var_info[];

private:
    static NV_Frsky_Parameters *_singleton;
};
