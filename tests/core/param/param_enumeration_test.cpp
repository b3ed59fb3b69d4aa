/*
 * Walks the shared fixture table as a ground station would and checks the names, addresses, types,
 * defaults and counts it gets back. A walk starts with first(), and the caller's token carries the
 * position on to next_scalar(); lookups by index or by name fill a token of the same kind, so a
 * walk can go on from them. The table and its variables are globals, so they are reset before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core/param/param_fixture.h"
#include "tests/core/support/test_board.h"

namespace {

using fixture::outer;

class ParamEnumeration : public ::testing::Test {
protected:
    void SetUp() override { fixture::reset_values(); }
    void TearDown() override { fixture::reset_values(); }

    // The names the ground station is given, in order.
    static std::vector<std::string> listed()
    {
        std::vector<std::string> names;
        NV_Param::ParamToken token{};
        nv_var_type type;
        // The token holds the position, so the same one goes through the whole walk; a null result
        // ends it.
        for (NV_Param *ap = NV_Param::first(&token, &type); ap != nullptr; ap = NV_Param::next_scalar(&token, &type)) {
            // Room for 16 characters and the closing zero; the longest expected name,
            // FORMAT_VERSION, takes 14.
            char name[17];
            NV_Param::copy_name_token(token, name, sizeof(name));
            names.push_back(name);
        }
        return names;
    }
};

TEST_F(ParamEnumeration, ListsScalarsDepthFirstAndSkipsHiddenRows)
{
    // TOP_HIDDEN and OUT_HIDE are left out, while OUT_INTERNAL is listed despite its flag. DIS_A
    // to DIS_E are missing because DIS_ENABLE is 0.
    const std::vector<std::string> expected = {
        "FORMAT_VERSION", "SCALAR_I8",   "SCALAR_F",      "TOP_VEC_X",    "TOP_VEC_Y",    "TOP_VEC_Z",
        "OUT_GAIN",       "OUT_COUNT",   "OUT_OFS_X",     "OUT_OFS_Y",    "OUT_OFS_Z",    "OUT_INTERNAL",
        "OUT_PDEF",       "OUT_I16",     "OUT_M_MODE",    "OUT_M_OFFS_X", "OUT_M_OFFS_Y", "OUT_M_OFFS_Z",
        "OUT_M_I_DEPTH",  "OUT_M_I_ZERO", "DIS_ENABLE",   "BIGKEY",
    };
    EXPECT_EQ(listed(), expected);

    // The frame flags bring in their rows; created objects bring their groups.
    NV_Param::set_frame_type_flags(0x03);
    // Static, because the fixture's global pointers keep these addresses until TearDown clears
    // them.
    static fixture::Backend member{}, top{};
    outer.backend = &member;
    fixture::top_backend = &top;
    fixture::info_group_table = fixture::info_group_rows;
    std::vector<std::string> more = listed();
    // Flag bit 0x01 admits OUT_QUAD and 0x02 HEX_ONLY; the two Backend objects add two names
    // apiece and the info table one: 22 + 7 = 29.
    const std::vector<std::string> added = {"OUT_QUAD", "OUT_B_RATE", "OUT_B_ID", "PTR_RATE", "PTR_ID", "INFO_X",
                                            "HEX_ONLY"};
    for (const std::string &name : added) {
        EXPECT_NE(std::find(more.begin(), more.end(), name), more.end()) << name;
    }
    EXPECT_EQ(more.size(), expected.size() + added.size());
}

TEST_F(ParamEnumeration, ComponentsCarryTheirAddressesAndDefaults)
{
    NV_Param::ParamToken token{};
    nv_var_type type;
    float def = 0;
    // The index counts listed scalars from 0, with a vector taking three places: TOP_VEC is 3 to
    // 5, OUT_M_MODE 14. The X component shares the vector's address, so the type is what tells
    // them apart.
    NV_Param *ap = NV_Param::find_by_index(15, &type, &token);  // OUT_M_OFFS_X
    ASSERT_EQ(static_cast<void *>(ap), static_cast<void *>(&outer.mid.offs));
    EXPECT_EQ(type, nv_var_type::FLOAT);
    // Steps from X to Y, one float further on; the components share the default 1 of their row.
    ap = NV_Param::next_scalar(&token, &type, &def);
    EXPECT_EQ(static_cast<void *>(ap), reinterpret_cast<uint8_t *>(&outer.mid.offs) + 4);
    EXPECT_EQ(def, 1);
    EXPECT_EQ(token.idx, 2u);
    // The table spells this name in capitals, so the lookup must ignore case.
    ap = NV_Param::find_by_name("out_pdef", &type, &token);
    EXPECT_EQ(ap, &outer.pdef);
    NV_Param::ParamToken t2{};
    EXPECT_EQ(NV_Param::find_by_name("OUT_M_OFFS_Z", &type, &t2),
              reinterpret_cast<NV_Param *>(reinterpret_cast<uint8_t *>(&outer.mid.offs) + 8));
    EXPECT_EQ(NV_Param::find_by_name("OUT_HIDE", &type, &t2), nullptr);
    EXPECT_EQ(NV_Param::find_by_name("ZZZ", &type, &t2), nullptr);
}

// The caller's token may hold anything, as one on the stack does.
TEST_F(ParamEnumeration, AWalkStartsAfreshWhateverTheTokenHeld)
{
    NV_Param::ParamToken token;
    memset(&token, 0xFF, sizeof(token));
    nv_var_type type;
    EXPECT_EQ(NV_Param::find_by_name("OUT_COUNT", &type, &token), &outer.count);
}

TEST_F(ParamEnumeration, TheEnableParameterHidesTheRestOfItsGroup)
{
    ASSERT_TRUE(test_board::run([] {
        const uint16_t hidden = NV_Param::count_parameters();
        EXPECT_EQ(hidden, 22);
        // A plain set() changes the value but leaves the cached count at 22.
        fixture::switched.enable.set(1);
        EXPECT_EQ(NV_Param::count_parameters(), hidden);  // cached: nothing told it
        // The value is already 1, so it goes to 0 first to make the second call a real change.
        fixture::switched.enable.set_enable(0);
        fixture::switched.enable.set_enable(1);
        EXPECT_EQ(NV_Param::count_parameters(), hidden + 5);
        NV_Param::ParamToken token{};
        nv_var_type type;
        // Valid indices run from 0 to the count less one: with 27 parameters, 26 is the last.
        EXPECT_EQ(NV_Param::find_by_index(NV_Param::count_parameters(), &type, &token), nullptr);
        EXPECT_NE(NV_Param::find_by_index(uint16_t(NV_Param::count_parameters() - 1), &type, &token), nullptr);
        fixture::switched.enable.set(0);
        NV_Param::invalidate_count();
        EXPECT_EQ(NV_Param::count_parameters(), hidden);
    }));
    EXPECT_EQ(listed().size(), 22u);
}

}  // namespace
