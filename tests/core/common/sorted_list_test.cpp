/*
 * Runs the uint16_t list helpers on small fixed arrays and compares the array contents, the
 * returned counts and the search results. The tests share no state.
 */
#include "core/common/sorted_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SortedList, SortAndRemoveDuplicates)
{
    uint16_t list[] = {3, 1, 3, 2, 65535, 0, 3, 1};
    insertion_sort_uint16(list, 8);
    EXPECT_EQ(std::vector<uint16_t>(list, list + 8), (std::vector<uint16_t>{0, 1, 1, 2, 3, 3, 3, 65535}));
    uint16_t dups[] = {1, 1, 2, 3, 3, 3};
    // The return value is the new length; entries past it are not compared.
    ASSERT_EQ(remove_duplicates_uint16(dups, 6), 3);
    EXPECT_EQ(std::vector<uint16_t>(dups, dups + 3), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(remove_duplicates_uint16(dups, 0), 0);
}

TEST(SortedList, BisectSearch)
{
    const uint16_t list[] = {2, 4, 8, 16, 65535};
    for (uint16_t v : list) {
        EXPECT_TRUE(bisect_search_uint16(list, 5, v)) << v;
    }
    // Misses below the first entry, in gaps and just under the last.
    for (uint16_t v : {0, 3, 9, 65534}) {
        EXPECT_FALSE(bisect_search_uint16(list, 5, uint16_t(v))) << v;
    }
    EXPECT_FALSE(bisect_search_uint16(list, 0, 2));
}

TEST(SortedList, RemoveListKeepsOrder)
{
    uint16_t list[] = {9, 4, 7, 1, 4, 3};
    const uint16_t remove[] = {1, 4, 5};
    // Both 4s and the 1 go, 6 - 3 = 3; the absent 5 changes nothing.
    ASSERT_EQ(remove_list_uint16(list, 6, remove, 3), 3);
    EXPECT_EQ(std::vector<uint16_t>(list, list + 3), (std::vector<uint16_t>{9, 7, 3}));
}

TEST(SortedList, CommonCountsEveryFoundEntry)
{
    // 300 matches do not fit in 8 bits, and the second list is descending.
    std::vector<uint16_t> sorted(300), other(300);
    for (uint16_t i = 0; i < 300; i++) {
        sorted[i] = uint16_t(i * 2);
        other[i] = uint16_t(598 - i * 2);
    }
    EXPECT_EQ(common_list_uint16(sorted.data(), 300, other.data(), 300), 300);
    const uint16_t some[] = {1, 2, 3, 4, 1000};
    EXPECT_EQ(common_list_uint16(sorted.data(), 300, some, 5), 2);
}

}  // namespace
