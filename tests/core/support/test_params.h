// Setting and reading parameters by name in the core libraries' tests, as the ground
// station does.
#pragma once

#include <gtest/gtest.h>

#include "core/param/param.h"
#include "core/storage/storage_manager.h"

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

// Whether `name` is kept in storage, and the value kept there (the value in memory is
// left as it was).
inline bool stored_param(const char *name, float &value)
{
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    if (param == nullptr || !param->configured_in_storage()) {
        return false;
    }
    const float in_memory = param->cast_to_float(type);
    param->load();
    value = param->cast_to_float(type);
    param->set_float(in_memory, type);
    return true;
}

// Stores a record of an older layout directly in the parameter area, as an older
// firmware left it.
inline void store_old_record(uint16_t key, uint32_t group_element, nv_var_type type, const void *value)
{
    StorageAccess area(StorageManager::AREA_PARAMS);
    const uint16_t ofs = NV_Param::get_sentinal_offset();
    NV_Param::Param_header phdr{};
    phdr.key_low = key & 0xFF;
    phdr.key_high = key >> 8;
    phdr.type = uint8_t(type);
    phdr.group_element = group_element;
    const uint8_t size = NV_Param::type_size(type);
    NV_Param::write_sentinal(uint16_t(ofs + 4 + size));
    area.write_block(uint16_t(ofs + 4), value, size);
    area.write_block(ofs, &phdr, 4);
}

}  // namespace test_board
