// Setting and reading parameters by name in the core libraries' tests, as the ground
// station does.
#pragma once

#include <gtest/gtest.h>

#include "core/param/param.h"

namespace test_board {

// Sets `name` to `value`; with `save`, the value is also queued for storage.
inline void set_param(const char *name, float value, bool save = false)
{
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    ASSERT_NE(param, nullptr) << name;
    param->set_float(value, type);
    if (save) {
        param->save(true);
    }
}

// The value of `name`; a failed expectation (and -100) where there is no such parameter.
inline float get_param(const char *name)
{
    float value = -100;
    EXPECT_TRUE(NV_Param::get(name, value)) << name;
    return value;
}

}  // namespace test_board
