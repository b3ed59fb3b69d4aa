#pragma once

#include <stdint.h>

#include "core/param/param.h"

// Where a moving-baseline rover finds the base antenna's offset: from the two receivers'
// antenna positions, or from its own offset parameter.
class MovingBase {
public:
    enum Type : int8_t {
        RelativeToAlternateInstance = 0,
        RelativeToCustomBase = 1,
    };

    MovingBase();

    static const NV_Param::GroupInfo var_info[];

    NV_Int8 type;
    NV_Vector3f base_offset;  // m, body frame
};
