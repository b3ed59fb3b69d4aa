#pragma once

#include "core/param/param.h"

// The vehicle's multirotor settings that the controllers read: the lean-angle maximum
// (ANGLE_MAX, centidegrees). The vehicle owns the block and lists it in its own table.
struct NV_MultiRaviri {
    NV_Int16 angle_max;
};
