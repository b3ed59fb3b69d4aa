#pragma once

#include <stddef.h>

#include "core/param/param.h"

// A group-table row whose default is the float the object keeps in default_element, so
// that one controller class serves owners with different defaults.
#define SK_PARAM_ROW_OBJECT_DEFAULT(name, idx, clazz, element, default_element)                               \
    {name, int32_t(offsetof(clazz, element)),                                                                \
     NV_Param::default_distance(int32_t(offsetof(clazz, element)) - int32_t(offsetof(clazz, default_element))), \
     NV_Param::FLAG_DEFAULT_POINTER, idx, NV_PARAM_TYPE_OF(clazz, element)}
