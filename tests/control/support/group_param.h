// A library object's parameter by its name within the object's group (without the
// prefix), for objects the tests build outside the vehicle's parameter tables.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "core/param/param.h"

namespace control_test {

template <typename P, typename Owner>
P &group_param(Owner &owner, const char *name)
{
    for (const NV_Param::GroupInfo *row = Owner::var_info; row->name[0] != '\0'; row++) {
        if (strcmp(row->name, name) == 0) {
            return *reinterpret_cast<P *>(reinterpret_cast<uint8_t *>(&owner) + row->offset);
        }
    }
    ADD_FAILURE() << "no parameter " << name;
    static P none;
    return none;
}

}  // namespace control_test
