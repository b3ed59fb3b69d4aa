/*
 * Exercises Bitmask at sizes that are and are not multiples of 32, where mistakes at word edges
 * would show, and checks that a bit out of range is reported as an internal error.
 */
#include "core/common/bitmask.h"

#include "core/internal_error/internal_error.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitmask, SetClearGetAcrossWords)
{
    Bitmask<83> b;
    EXPECT_EQ(b.count(), 0);
    EXPECT_EQ(b.first_set(), -1);
    EXPECT_EQ(b.last_set(), -1);
    // Both sides of the 32-bit boundaries, and 82, the highest bit of an 83-bit mask.
    for (uint16_t bit : {0, 31, 32, 63, 82}) {
        b.set(bit);
    }
    EXPECT_EQ(b.last_set(), 82);
    b.clear(82);
    EXPECT_EQ(b.last_set(), 63);
    b.set(82);
    EXPECT_EQ(b.count(), 5);
    EXPECT_TRUE(b.get(32));
    EXPECT_FALSE(b.get(33));
    b.clear(0);
    EXPECT_EQ(b.first_set(), 31);
    b.clearall();
    EXPECT_EQ(b.count(), 0);
}

TEST(Bitmask, SetallLeavesUnusedHighBitsClear)
{
    Bitmask<83> odd;
    odd.setall();
    EXPECT_EQ(odd.count(), 83);
    EXPECT_EQ(odd.first_set(), 0);
    Bitmask<128> even;
    even.setall();
    EXPECT_EQ(even.count(), 128);
    Bitmask<500> big;
    big.setall();
    EXPECT_EQ(big.count(), 500);
}

TEST(Bitmask, OutOfRangeSetRaisesAndChangesNothing)
{
    NV_InternalError &ie = NV::internalerror();
    const uint32_t before = ie.count();
    Bitmask<128> b;
    b.set(5);
    // One past the last valid bit, 127.
    b.set(128);
    EXPECT_EQ(b.count(), 1);
    EXPECT_EQ(ie.count(), before + 1);
    EXPECT_TRUE(ie.internal_errors & uint32_t(NV_InternalError::error_t::bitmask_range));
    // The exact line number is expected, so moving the reporting statement means updating this
    // value.
    EXPECT_EQ(ie.last_error_line, 58);
}

}  // namespace
