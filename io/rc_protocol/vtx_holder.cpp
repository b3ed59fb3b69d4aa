/*
 * Builds one settings object on first call and shares it afterwards.
 */
#include "io/rc_protocol/vtx_holder.h"

NV_VideoTX &NV::vtx()
{
    static NV_VideoTX holder;
    return holder;
}
