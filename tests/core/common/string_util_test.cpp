/*
 * Checks hex digit decoding and a bounded string copy, looking at the untouched output as closely
 * as at the results.
 */
#include "core/common/string_util.h"

#include <gtest/gtest.h>

namespace {

TEST(StringUtil, HexDigits)
{
    const struct {
        char c;
        uint8_t value;
    } digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15}};
    for (const auto &d : digits) {
        uint8_t v = 99;
        EXPECT_TRUE(hex_to_uint8(uint8_t(d.c), v)) << d.c;
        EXPECT_EQ(v, d.value);
    }
    // Mostly the direct neighbours of the three digit ranges; a failed call must leave v at 99.
    for (char bad : {'G', 'g', '/', ':', '@', '`', ' ', '\0'}) {
        uint8_t v = 99;
        EXPECT_FALSE(hex_to_uint8(uint8_t(bad), v)) << int(bad);
        EXPECT_EQ(v, 99);
    }
}

TEST(StringUtil, CopyWithoutTerminatorWhenFull)
{
    char field[10];
    // The x filler exposes writes past the 8-byte limit or after the terminator.
    memset(field, 'x', sizeof(field));
    strncpy_noterm(field, "ABCDEFGH", 8);
    EXPECT_EQ(std::string(field, 10), "ABCDEFGHxx");
    memset(field, 'x', sizeof(field));
    strncpy_noterm(field, "abc", 8);
    EXPECT_EQ(std::string(field, 10), std::string("abc\0xxxxxx", 10));
}

}  // namespace
