/*
 * Defines the variables of the parameter tests and the tables that describe them. Group rows
 * locate a member by its offset in the owning struct, top-level rows by address, and both give a
 * default, flags and a type. The param_system object hands the top table to NV_Param, and
 * reset_values() brings the variables back to the state the tables describe. Defaults of top-level
 * scalars stand both in the table and in reset_values(), so the two must change together.
 */
#include "tests/core/param/param_fixture.h"

#include <stddef.h>

namespace fixture {

NV_Int16 format_version;
NV_Int8 scalar_i8;
NV_Float scalar_f;
NV_Vector3f top_vec;
NV_Int32 top_hidden;
Outer outer;
Backend *top_backend;
Switched switched;
InfoGroup info_group;
const NV_Param::GroupInfo *info_group_table;
NV_Int8 hex_only;
NV_Int16 bigkey;

const NV_Param::GroupInfo Backend::var_info[] = {
    PARAM_ROW_FLAGS("RATE", 0, Backend, rate, 50, NV_Param::FLAG_NO_SHIFT),
    PARAM_ROW("ID", 1, Backend, id, 0),
    PARAM_TABLE_END,
};

// Row order sets the listing order, while idx goes into the stored identity; hence DEPTH is listed
// before ZERO although its idx is higher.
const NV_Param::GroupInfo Inner::var_info[] = {
    PARAM_ROW("DEPTH", 1, Inner, depth, -7),
    PARAM_ROW("ZERO", 0, Inner, zero, 0),
    PARAM_TABLE_END,
};

// An idx of 0 in a nested group is stored as 63, since 0 would give MODE the same element as its
// parent row: 9 + (0 << 6) is 9, but 9 + (63 << 6) is 4041.
const NV_Param::GroupInfo Middle::var_info[] = {
    PARAM_ROW("MODE", 0, Middle, mode, 3),
    PARAM_ROW("OFFS", 1, Middle, offs, 1),
    PARAM_NESTED_GROUP("I_", 2, Middle, inner, Inner),
    PARAM_TABLE_END,
};

// The idx values end up in saved records, so renumbering a row cuts it off from its stored value.
// PDEF is written out by hand because its default field holds a distance back to pdef_default, not
// a value.
const NV_Param::GroupInfo Outer::var_info[] = {
    PARAM_ROW("GAIN", 1, Outer, gain, 2.5f),
    PARAM_ROW("COUNT", 2, Outer, count, 100000),
    PARAM_ROW("OFS", 3, Outer, ofs, 0),
    PARAM_ROW_FLAGS("HIDE", 4, Outer, hide, 0, NV_Param::FLAG_HIDDEN),
    PARAM_ROW_FLAGS("INTERNAL", 5, Outer, internal, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    PARAM_ROW_FLAGS("QUAD", 6, Outer, quad, 0, NV_Param::frame_mask(0x01)),
    {"PDEF", int32_t(offsetof(Outer, pdef)),
     NV_Param::default_distance(int32_t(offsetof(Outer, pdef) - offsetof(Outer, pdef_default))),
     NV_Param::FLAG_DEFAULT_POINTER, 7, nv_var_type::FLOAT},
    PARAM_ROW("I16", 8, Outer, i16, 300),
    PARAM_NESTED_GROUP("M_", 9, Outer, mid, Middle),
    PARAM_POINTER_GROUP("B_", 10, Outer, backend, Backend),
    PARAM_TABLE_END,
};

// While ENABLE is 0, the group lists one name, and six once it is on. Saving is not affected:
// DIS_E can be stored while hidden.
const NV_Param::GroupInfo Switched::var_info[] = {
    PARAM_ROW_FLAGS("ENABLE", 0, Switched, enable, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("A", 1, Switched, a, 0),
    PARAM_ROW("B", 2, Switched, b, 0),
    PARAM_ROW("C", 3, Switched, c, 0),
    PARAM_ROW("D", 4, Switched, d, 0),
    PARAM_ROW("E", 5, Switched, e, 0),
    PARAM_TABLE_END,
};

// The extern declaration in the header gives this const array external linkage, so the tests can
// point info_group_table at it.
const NV_Param::GroupInfo info_group_rows[] = {
    PARAM_ROW("X", 1, InfoGroup, x, 9),
    PARAM_TABLE_END,
};

// The second to last number is the key kept in stored records; 300 does not fit in one byte and so
// exercises the high key bits. The closing NONE row is not counted in kNumVars.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 0.0f, 0, 0, nv_var_type::INT16},
    {"SCALAR_I8", &scalar_i8, 5.0f, 0, 1, nv_var_type::INT8},
    {"SCALAR_F", &scalar_f, 1.5f, 0, 2, nv_var_type::FLOAT},
    {"TOP_VEC", &top_vec, 0.0f, 0, 3, nv_var_type::VECTOR3F},
    {"TOP_HIDDEN", &top_hidden, 0.0f, NV_Param::FLAG_HIDDEN, 4, nv_var_type::INT32},
    {"OUT_", &outer, NV_Param::group(Outer::var_info), 0, 5, nv_var_type::GROUP},
    {"PTR_", &top_backend, NV_Param::group(Backend::var_info), NV_Param::FLAG_POINTER, 6, nv_var_type::GROUP},
    {"DIS_", &switched, NV_Param::group(Switched::var_info), 0, 7, nv_var_type::GROUP},
    {"INFO_", &info_group, NV_Param::group_pointer(&info_group_table), NV_Param::FLAG_INFO_POINTER, 8,
     nv_var_type::GROUP},
    {"HEX_ONLY", &hex_only, 0.0f, NV_Param::frame_mask(0x02), 9, nv_var_type::INT8},
    {"BIGKEY", &bigkey, 12.0f, 0, 300, nv_var_type::INT16},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};

NV_Param param_system(var_info);

void reset_values()
{
    // The objects are only detached, not freed; they belong to the test that attached them.
    outer.backend = nullptr;
    top_backend = nullptr;
    info_group_table = nullptr;
    NV_Param::_frame_type_flags = 0;
    // Must come before the defaults of outer are set, because PDEF takes its default from this
    // member.
    outer.pdef_default = 7.25f;
    NV_Param::setup_object_defaults(&outer, Outer::var_info);
    NV_Param::setup_object_defaults(&outer.mid, Middle::var_info);
    NV_Param::setup_object_defaults(&outer.mid.inner, Inner::var_info);
    NV_Param::setup_object_defaults(&switched, Switched::var_info);
    NV_Param::setup_object_defaults(&info_group, info_group_rows);
    format_version.set(0);
    scalar_i8.set(5);
    scalar_f.set(1.5f);
    top_vec.set(Vector3f());
    top_hidden.set(0);
    hex_only.set(0);
    bigkey.set(12);
}

}  // namespace fixture
