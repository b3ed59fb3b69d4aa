// The one video transmitter of a decoder test binary, back at its defaults.
#pragma once

#include "gcs/video_tx.h"

inline NV_VideoTX &fresh_vtx()
{
    static NV_VideoTX vtx;
    NV_Param::setup_object_defaults(&vtx, NV_VideoTX::var_info);
    return vtx;
}
