#pragma once

#include "core/param/param.h"

// The settings of one RPM sensor (RPMn_).
class NV_RPM_Params {
public:
    NV_RPM_Params();

    static const NV_Param::GroupInfo var_info[];

    NV_Int8 type;
    NV_Int8 pin;
    NV_Float scaling;
    NV_Float maximum;
    NV_Float minimum;
    NV_Float quality_min;
    NV_Int32 esc_mask;
    NV_Int8 esc_telem_outbound_index;
};
