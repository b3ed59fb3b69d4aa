/*
 * Exercises the parameter system against the fixture's tables: validation of tables, lookup by
 * name, by pointer and by stored header, name building, conversion from float, and defaults. The
 * central path runs both ways: a variable's address leads through find_var_info to its row, which
 * gives the key, group element and name, and these must lead back to the same address. The tests
 * share the fixture's global variables and pointers, so the values are reset around each test and
 * a test can start from the table defaults.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/core/param/param_fixture.h"

namespace {

using fixture::outer;

class ParamTables : public ::testing::Test {
protected:
    void SetUp() override { fixture::reset_values(); }
    // Some tests point fixture globals at their own local objects. A pointer left set would be
    // followed by a later lookup after its object is gone, so the reset after a test matters as
    // much as the one before it.
    void TearDown() override { fixture::reset_values(); }
};

// The stored identity and the full name of a parameter object.
struct Identity {
    uint16_t key;
    uint32_t group_element;
    uint8_t idx;
    std::string name;
};
// Works backwards from the variable's address: find_var_info supplies the row, group element,
// nesting and component index, and copy_name_info builds the name from those same results. A
// variable that is in no table gives key 0xFFFF and an empty name.
Identity identity_of(const NV_Param &p)
{
    uint32_t group_element = 0;
    const NV_Param::GroupInfo *ginfo = nullptr;
    NV_Param::GroupNesting nesting{};
    uint8_t idx = 0;
    const NV_Param::Info *info = p.find_var_info(&group_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return {0xFFFF, 0, 0, ""};
    }
    // Room for the longest name a valid table can produce, 16 characters, and its NUL.
    char name[17];
    // With false, component 0 gets no suffix, so a whole vector is named OUT_M_OFFS and not
    // OUT_M_OFFS_X. Component 2 still gets _Z.
    NV_Param::copy_name_info(info, ginfo, nesting, idx, name, sizeof(name), false);
    return {info->key, group_element, idx, name};
}

TEST_F(ParamTables, FixtureTablesPassTheCheck)
{
    EXPECT_TRUE(NV_Param::tables_valid(fixture::var_info, fixture::kNumVars));
}

TEST_F(ParamTables, BrokenTablesAreRejected)
{
    struct Obj {
        NV_Float a;
        NV_Float b;
        NV_Vector3f v;
    };
    // Static, so the lambda below can use it without a capture.
    static Obj obj;
    static const NV_Param::GroupInfo name_16[] = {PARAM_ROW("ABCDEFGHIJKL", 1, Obj, a, 0), PARAM_TABLE_END};
    static const NV_Param::GroupInfo name_17[] = {PARAM_ROW("ABCDEFGHIJKLM", 1, Obj, a, 0), PARAM_TABLE_END};
    static const NV_Param::GroupInfo vector_14[] = {PARAM_ROW("ABCDEFGHIJ", 1, Obj, v, 0), PARAM_TABLE_END};
    static const NV_Param::GroupInfo vector_15[] = {PARAM_ROW("ABCDEFGHIJK", 1, Obj, v, 0), PARAM_TABLE_END};
    // Both rows would store the same group element, so a saved value could not be told apart.
    static const NV_Param::GroupInfo same_idx[] = {PARAM_ROW("A", 1, Obj, a, 0), PARAM_ROW("B", 1, Obj, b, 0),
                                                   PARAM_TABLE_END};
    // Each group level has six bits in the group element, so 63 is the largest index that fits.
    static const NV_Param::GroupInfo idx_64[] = {PARAM_ROW("A", 64, Obj, a, 0), PARAM_TABLE_END};
    // Puts the table under test behind the four-character prefix GRP_. The scalar row comes first
    // because a table that starts with a group is refused, which would hide the result being
    // tested. The temporary vector lives until tables_valid has returned.
    auto top = [](const NV_Param::GroupInfo *table) {
        return NV_Param::tables_valid(
            std::vector<NV_Param::Info>{{"X", &fixture::scalar_i8, 0.0f, 0, 1, nv_var_type::INT8},
                                        {"GRP_", &obj, NV_Param::group(table), 0, 2, nv_var_type::GROUP}}
                .data(),
            2);
    };
    EXPECT_TRUE(top(name_16));  // 4 + 12 = 16
    // 4 + 13 = 17, one over the limit.
    EXPECT_FALSE(top(name_17));
    EXPECT_TRUE(top(vector_14));  // 4 + 10 + "_X"
    // 4 + 11 + 2 = 17. A vector's name must leave room for its component suffix, though the row
    // itself has only 15 characters.
    EXPECT_FALSE(top(vector_15));
    EXPECT_FALSE(top(same_idx));
    EXPECT_FALSE(top(idx_64));

    // A fourth level of groups: OUT_ > M_ > I_ > deeper.
    struct L3 {
        NV_Float f;
    };
    static const NV_Param::GroupInfo l3_rows[] = {PARAM_ROW("F", 1, L3, f, 0), PARAM_TABLE_END};
    static const NV_Param::GroupInfo l2_rows[] = {
        {"C_", 0, NV_Param::group(l3_rows), NV_Param::FLAG_NESTED_OFFSET, 1, nv_var_type::GROUP}, PARAM_TABLE_END};
    static const NV_Param::GroupInfo l1_rows[] = {
        {"B_", 0, NV_Param::group(l2_rows), NV_Param::FLAG_NESTED_OFFSET, 1, nv_var_type::GROUP}, PARAM_TABLE_END};
    static const NV_Param::GroupInfo l0_rows[] = {
        {"A_", 0, NV_Param::group(l1_rows), NV_Param::FLAG_NESTED_OFFSET, 1, nv_var_type::GROUP}, PARAM_TABLE_END};
    // GRP_ > B_ > C_ is three levels and passes. Going in through l0_rows adds A_ as a fourth.
    // GRP_A_B_C_F has only 11 characters, so depth and not name length is what fails.
    EXPECT_TRUE(top(l1_rows));
    EXPECT_FALSE(top(l0_rows));

    // name_16 passed above behind a scalar row, so here the refusal comes from the group standing
    // first.
    const NV_Param::Info group_first[] = {{"GRP_", &obj, NV_Param::group(name_16), 0, 2, nv_var_type::GROUP}};
    EXPECT_FALSE(NV_Param::tables_valid(group_first, 1));
    const NV_Param::Info same_key[] = {{"X", &fixture::scalar_i8, 0.0f, 0, 1, nv_var_type::INT8},
                                       {"Y", &fixture::scalar_f, 0.0f, 0, 1, nv_var_type::FLOAT}};
    EXPECT_FALSE(NV_Param::tables_valid(same_key, 2));
    // A pointer flag is accepted on groups, not on a plain scalar row.
    const NV_Param::Info pointer_scalar[] = {
        {"X", &fixture::scalar_i8, 0.0f, NV_Param::FLAG_POINTER, 1, nv_var_type::INT8}};
    EXPECT_FALSE(NV_Param::tables_valid(pointer_scalar, 1));
    // The suffix rule holds at the top level too: 15 + 2 = 17.
    const NV_Param::Info long_top_vector[] = {
        {"ABCDEFGHIJKLMNO", &fixture::top_vec, 0.0f, 0, 1, nv_var_type::VECTOR3F}};
    EXPECT_FALSE(NV_Param::tables_valid(long_top_vector, 1));
}

TEST_F(ParamTables, FindByNameFollowsTheCaseRules)
{
    nv_var_type type;
    // Starts at a value no row is expected to give, so a result of 0 shows that find wrote it.
    uint16_t flags = 0xFFFF;
    EXPECT_EQ(NV_Param::find("OUT_OFS", &type, &flags), &outer.ofs);
    EXPECT_EQ(type, nv_var_type::VECTOR3F);
    EXPECT_EQ(flags, 0);
    // Y is the second float of the vector, 4 bytes in.
    EXPECT_EQ(static_cast<void *>(NV_Param::find("OUT_OFS_Y", &type)), reinterpret_cast<uint8_t *>(&outer.ofs) + 4);
    EXPECT_EQ(type, nv_var_type::FLOAT);
    EXPECT_EQ(NV_Param::find("OUT_OFS_y", &type), nullptr);
    EXPECT_EQ(NV_Param::find("out_GAIN", &type), nullptr);  // group prefixes keep their case
    EXPECT_EQ(NV_Param::find("OUT_gain", &type), &outer.gain);
    EXPECT_EQ(NV_Param::find("scalar_i8", &type), &fixture::scalar_i8);
    EXPECT_EQ(NV_Param::find("TOP_VEC", &type), &fixture::top_vec);
    EXPECT_EQ(type, nv_var_type::VECTOR3F);
    // A top-level vector's listed components are found as floats; a lower-case letter is not.
    EXPECT_EQ(static_cast<void *>(NV_Param::find("TOP_VEC_Z", &type)),
              reinterpret_cast<uint8_t *>(&fixture::top_vec) + 8);
    EXPECT_EQ(type, nv_var_type::FLOAT);
    EXPECT_EQ(NV_Param::find("TOP_VEC_z", &type), nullptr);
    EXPECT_EQ(NV_Param::find("TOP_VEC_W", &type), nullptr);
    // The nested prefixes M_ and I_ match in lower case. Only the top-level prefix is held to its
    // case.
    EXPECT_EQ(NV_Param::find("OUT_m_i_depth", &type, &flags), &outer.mid.inner.depth);
    EXPECT_EQ(NV_Param::find("OUT_HIDE", &type, &flags), &outer.hide);
    EXPECT_EQ(flags, NV_Param::FLAG_HIDDEN);
    EXPECT_EQ(NV_Param::find("NOPE", &type), nullptr);
}

// The ground station's writes are refused by these flags, top-level rows included.
TEST_F(ParamTables, FindGivesTheFlagsOfTopLevelRows)
{
    nv_var_type type;
    uint16_t flags = 0xFFFF;
    EXPECT_EQ(NV_Param::find("TOP_HIDDEN", &type, &flags), &fixture::top_hidden);
    EXPECT_EQ(flags, NV_Param::FLAG_HIDDEN);
    EXPECT_EQ(NV_Param::find("SCALAR_I8", &type, &flags), &fixture::scalar_i8);
    // The call before left FLAG_HIDDEN here, so 0 shows that a row without flags overwrites the
    // old value.
    EXPECT_EQ(flags, 0);
}

// Covers three kinds of indirection: a pointer inside an object, a pointer in a top-level row, and
// a pointer to the group table itself. While one is null, the names behind it are not found.
TEST_F(ParamTables, GroupsBehindPointersExistOnlyWhileTheirObjectDoes)
{
    nv_var_type type;
    EXPECT_EQ(NV_Param::find("OUT_B_RATE", &type), nullptr);
    EXPECT_EQ(NV_Param::find("PTR_ID", &type), nullptr);
    EXPECT_EQ(NV_Param::find("INFO_X", &type), nullptr);
    fixture::Backend member{}, top{};
    outer.backend = &member;
    fixture::top_backend = &top;
    fixture::info_group_table = fixture::info_group_rows;
    EXPECT_EQ(NV_Param::find("OUT_B_RATE", &type), &member.rate);
    EXPECT_EQ(NV_Param::find("PTR_ID", &type), &top.id);
    EXPECT_EQ(NV_Param::find("INFO_X", &type), &fixture::info_group.x);
    uint16_t key;
    // The key is that of the enclosing top-level row, however deep the object lies: the backend
    // behind a pointer and the doubly nested inner group both give 5, the key of OUT_.
    EXPECT_TRUE(NV_Param::find_key_by_pointer(&member, key));
    EXPECT_EQ(key, 5);
    EXPECT_TRUE(NV_Param::find_key_by_pointer(&outer.mid.inner, key));
    EXPECT_EQ(key, 5);
    EXPECT_TRUE(NV_Param::find_key_by_pointer(&top, key));
    EXPECT_EQ(key, 6);
    // This variant does not descend into groups, so the nested object is not found but the outer
    // one is.
    EXPECT_FALSE(NV_Param::find_top_level_key_by_pointer(&member, key));
    EXPECT_TRUE(NV_Param::find_top_level_key_by_pointer(&outer, key));
}

// A group element packs one index for each level, six bits apiece, with the outermost lowest. For
// OUT_M_I_DEPTH that is 9 + (2 << 6) + (1 << 12) = 9 + 128 + 4096 = 4233.
TEST_F(ParamTables, StoredIdentityOfEveryKindOfMember)
{
    fixture::Backend member{};
    outer.backend = &member;
    struct Case {
        const NV_Param *param;
        uint16_t key;
        uint32_t group_element;
        uint8_t idx;
        const char *name;
    } cases[] = {
        {&fixture::format_version, 0, 0, 0, "FORMAT_VERSION"},
        {&fixture::bigkey, 300, 0, 0, "BIGKEY"},
        {reinterpret_cast<const NV_Param *>(reinterpret_cast<const uint8_t *>(&fixture::top_vec) + 8), 3, 0, 2,
         "TOP_VEC_Z"},
        {&outer.gain, 5, 1, 0, "OUT_GAIN"},
        {&outer.mid.mode, 5, 9 + (63 << 6), 0, "OUT_M_MODE"},
        {&outer.mid.offs, 5, 9 + (1 << 6), 0, "OUT_M_OFFS"},
        {&outer.mid.inner.depth, 5, 9 + (2 << 6) + (1 << 12), 0, "OUT_M_I_DEPTH"},
        {&outer.mid.inner.zero, 5, 9 + (2 << 6) + (63 << 12), 0, "OUT_M_I_ZERO"},
        {&member.rate, 5, 10, 0, "OUT_B_RATE"},  // no shift for idx 0
        {&member.id, 5, 10 + (1 << 6), 0, "OUT_B_ID"},
    };
    for (const Case &c : cases) {
        const Identity id = identity_of(*c.param);
        EXPECT_EQ(id.key, c.key) << c.name;
        EXPECT_EQ(id.group_element, c.group_element) << c.name;
        EXPECT_EQ(id.idx, c.idx) << c.name;
        EXPECT_EQ(id.name, c.name);

        // The stored identity leads back to the variable.
        NV_Param::Param_header phdr{};
        // The key is split over two fields. Key 300 is stored as low 44 and high 1, since 256 + 44
        // = 300.
        phdr.key_low = c.key & 0xFF;
        phdr.key_high = c.key >> 8;
        phdr.group_element = c.group_element;
        // Stays VECTOR3F for the component case, because the header describes the whole vector.
        // For index 0 find replaces it with the variable's own type.
        nv_var_type type = nv_var_type::VECTOR3F;
        if (c.idx == 0) {
            ASSERT_EQ(NV_Param::find(c.name, &type), c.param) << c.name;
        }
        phdr.type = uint8_t(type);
        void *ptr = nullptr;
        EXPECT_NE(NV_Param::find_by_header(phdr, &ptr), nullptr) << c.name;
        // A header leads to the start of the vector. TOP_VEC_Z has index 2, so 4 * 2 = 8 bytes are
        // taken off its address.
        EXPECT_EQ(ptr, reinterpret_cast<const uint8_t *>(c.param) - 4 * c.idx) << c.name;
    }
    NV_Int8 stray;
    EXPECT_EQ(identity_of(stray).key, 0xFFFF);
}

TEST_F(ParamTables, NamesAreCutButAlwaysTerminated)
{
    const NV_Param::GroupInfo *ginfo;
    NV_Param::GroupNesting nesting{};
    uint32_t ge;
    uint8_t idx;
    const NV_Param::Info *info = outer.mid.offs.find_var_info(&ge, ginfo, nesting, &idx);
    ASSERT_NE(info, nullptr);
    char name[8];
    // Filled with a non-zero byte so that a missing NUL would show in the comparison.
    memset(name, 'z', sizeof(name));
    // True adds _X even though the index is 0. Of the full name, seven characters and the NUL fit.
    NV_Param::copy_name_info(info, ginfo, nesting, 0, name, sizeof(name), true);
    EXPECT_STREQ(name, "OUT_M_O");
    char full[17];
    NV_Param::copy_name_info(info, ginfo, nesting, 0, full, sizeof(full), true);
    EXPECT_STREQ(full, "OUT_M_OFFS_X");
    char tight[11];  // no room for the suffix and its NUL
    NV_Param::copy_name_info(info, ginfo, nesting, 2, tight, sizeof(tight), false);
    // The ten characters and NUL fill the buffer exactly, and the suffix is left out whole.
    EXPECT_STREQ(tight, "OUT_M_OFFS");
}

TEST_F(ParamTables, SetFloatConvertsAndSaturates)
{
    struct Case {
        NV_Param *param;
        nv_var_type type;
        float in;
        // The value read back. No float is exactly 2147483647, so both the expected value and the
        // stored limit round to 2147483648 and compare equal.
        float out;
    } cases[] = {
        {&fixture::scalar_i8, nv_var_type::INT8, -1.2f, -1},
        {&fixture::scalar_i8, nv_var_type::INT8, 200, 127},
        {&fixture::scalar_i8, nv_var_type::INT8, -1000, -128},
        {&fixture::scalar_i8, nv_var_type::INT8, 2.995f, 3},  // within 0.01 of the integer above
        {&fixture::scalar_i8, nv_var_type::INT8, 2.98f, 2},
        {&fixture::format_version, nv_var_type::INT16, 40000, 32767},
        {&fixture::format_version, nv_var_type::INT16, -32768.5f, -32768},
        {&outer.count, nv_var_type::INT32, 3e9f, 2147483647.0f},
        {&outer.count, nv_var_type::INT32, -3e9f, -2147483648.0f},
        {&outer.count, nv_var_type::INT32, -7.999f, -8},
        {&outer.gain, nv_var_type::FLOAT, 0.123f, 0.123f},
    };
    // Fractions are dropped toward zero, so 2.98 gives 2, but a value within 0.01 of the next
    // integer away from zero reaches it, so -7.999 gives -8. Values out of range stop at the
    // type's limits.
    for (const Case &c : cases) {
        c.param->set_float(c.in, c.type);
        EXPECT_EQ(c.param->cast_to_float(c.type), c.out) << c.in;
    }
    outer.gain.set(4);
    // Values that are not finite are ignored and the 4 set before them stays.
    outer.gain.set_float(NAN, nv_var_type::FLOAT);
    outer.gain.set_float(INFINITY, nv_var_type::FLOAT);
    EXPECT_EQ(outer.gain.get(), 4);
    // Left by the last count case in the table, so the order of the cases matters here.
    EXPECT_EQ(outer.count.get(), -8);
    EXPECT_TRUE(isnan(outer.ofs.cast_to_float(nv_var_type::VECTOR3F)));
}

TEST_F(ParamTables, DefaultsFromTablesPointersAndRunTime)
{
    EXPECT_EQ(outer.gain.get(), 2.5f);
    EXPECT_EQ(outer.count.get(), 100000);
    EXPECT_EQ(outer.mid.offs.get(), Vector3f(1, 1, 1));
    EXPECT_EQ(outer.mid.inner.depth.get(), -7);
    EXPECT_EQ(outer.pdef.get(), 7.25f);  // the float stored before the variable

    float value;
    EXPECT_TRUE(NV_Param::get("OUT_M_I_DEPTH", value));
    EXPECT_EQ(value, -7);
    EXPECT_FALSE(NV_Param::get("OUT_OFS", value));  // not a scalar

    // A run-time default is recorded for the enumeration and applies while unconfigured.
    EXPECT_TRUE(NV_Param::set_default_by_name("OUT_I16", 450.9f));
    EXPECT_EQ(outer.i16.get(), 450);
    // Differs from the recorded default, so the change to 450 shows that check_default replaced
    // it.
    float def = 300;
    NV_Param::check_default(&outer.i16, &def);
    EXPECT_EQ(def, 450);
    // Replaces the default recorded by name, so the enumeration now reports 460.
    outer.i16.set_and_default(460);
    NV_Param::check_default(&outer.i16, &def);
    EXPECT_EQ(def, 460);
    EXPECT_FALSE(NV_Param::set_default_by_name("OUT_OFS", 1));
}

}  // namespace
