#pragma once

#include "core/param/param.h"

// The stream rates (Hz) of one channel, one parameter block per channel (SR0_ to SR4_).
// The index of a rate is its stream number.
class GCS_MAVLINK_Parameters {
public:
    enum streams : uint8_t {
        STREAM_RAW_SENSORS = 0,
        STREAM_EXTENDED_STATUS = 1,
        STREAM_RC_CHANNELS = 2,
        STREAM_RAW_CONTROLLER = 3,
        STREAM_POSITION = 4,
        STREAM_EXTRA1 = 5,
        STREAM_EXTRA2 = 6,
        STREAM_EXTRA3 = 7,
        STREAM_PARAMS = 8,
        STREAM_ADSB = 9,
        NUM_STREAMS = 10,
    };

    GCS_MAVLINK_Parameters();

    static const NV_Param::GroupInfo var_info[];

    NV_Int16 streamRates[NUM_STREAMS];
};
