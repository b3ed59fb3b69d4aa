/*
 * Exercises ExpandingString in its two modes: a buffer of its own, which grows as printf, append
 * and expand need it, and a caller's buffer of fixed size. The sizes expected are exact, so a
 * change of the growth rule shows up here.
 */
#include "core/common/expanding_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExpandingString, GrowthFollowsTheAllocationRule)
{
    ExpandingString s;
    EXPECT_EQ(s.get_string(), nullptr);
    s.printf("%s", "0123456789");
    EXPECT_EQ(s.get_size(), 512u);
    EXPECT_EQ(s.get_length(), 10u);
    EXPECT_STREQ(s.get_string(), "0123456789");

    const std::string thousand(1000, 'a');
    ASSERT_TRUE(s.append(thousand.data(), 1000));
    EXPECT_EQ(s.get_size(), 1152u);
    const std::string two_thousand(2000, 'b');
    ASSERT_TRUE(s.append(two_thousand.data(), 2000));
    // The text needs 10 + 1000 + 2000 = 3010 bytes, and the buffer grows to just that.
    EXPECT_EQ(s.get_size(), 3010u);
    EXPECT_EQ(s.get_length(), 3010u);
    // full to the last byte, still terminated by the extra byte
    EXPECT_EQ(std::string(s.get_string()), "0123456789" + thousand + two_thousand);
}

TEST(ExpandingString, PrintfGrowsForTextLongerThanTheFreeSpace)
{
    ExpandingString s;
    s.printf("x");
    const std::string long_text(700, 'z');
    s.printf("%s|%d", long_text.c_str(), 42);
    EXPECT_EQ(std::string(s.get_string()), "x" + long_text + "|42");
    // 1 + 700 + 3 characters; the size must leave at least one more byte for the terminator.
    EXPECT_EQ(s.get_length(), 704u);
    EXPECT_GE(s.get_size(), 705u);
    EXPECT_FALSE(s.has_failed_allocation());
}

TEST(ExpandingString, ExpandAheadAndFormatWithTheBoardEngine)
{
    ExpandingString s;
    ASSERT_TRUE(s.expand(2000));
    EXPECT_EQ(s.get_size(), 2000u);
    // Asking for 0 more bytes still enlarges a buffer that already exists.
    ASSERT_TRUE(s.expand(0));
    EXPECT_EQ(s.get_size(), 3012u);
    // single precision: seven significant digits, then zeros
    s.printf("%.10f", 1.0 / 3);
    EXPECT_STREQ(s.get_string(), "0.3333333000");
}

TEST(ExpandingString, AppendWithNullDataReservesSpace)
{
    ExpandingString s;
    // With no data to copy, the length still moves on by 5.
    ASSERT_TRUE(s.append(nullptr, 5));
    EXPECT_EQ(s.get_length(), 5u);
    // grown space is zeroed
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(s.get_string()[i], '\0');
    }
}

TEST(ExpandingString, AppendingNothingChangesNothing)
{
    ExpandingString s;
    // before any buffer exists, and then onto text
    EXPECT_TRUE(s.append("x", 0));
    EXPECT_TRUE(s.append(nullptr, 0));
    EXPECT_EQ(s.get_string(), nullptr);
    EXPECT_EQ(s.get_length(), 0u);
    s.printf("abc");
    EXPECT_TRUE(s.append("x", 0));
    EXPECT_STREQ(s.get_string(), "abc");
    EXPECT_EQ(s.get_length(), 3u);
}

TEST(ExpandingString, ExternalBufferIsNeverGrown)
{
    char buffer[16] = {};
    ExpandingString s;
    s.printf("own");
    // Switches away from the string's own buffer; the length restarts at the 0 passed here, so
    // "own" is not carried over.
    s.set_buffer(buffer, sizeof(buffer), 0);
    s.printf("%s", "hello");
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(s.get_length(), 5u);
    // too long for the rest: dropped whole, the text so far stays terminated
    s.printf("%s", "0123456789abcdef");
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(s.get_length(), 5u);
    EXPECT_FALSE(s.append("0123456789abcdef", 16));
    // 5 + 10 = 15 characters fit in 16 bytes with the terminator, whereas 5 + 16 did not.
    EXPECT_TRUE(s.append("0123456789", 10));
    EXPECT_EQ(s.get_length(), 15u);
    // Refusing to grow a caller's buffer does not count as a failed allocation.
    EXPECT_FALSE(s.has_failed_allocation());
}

}  // namespace
