/*
 * Compares nv_mktime with known UTC second counts around leap days, the 32-bit limit and the
 * epoch.
 */
#include "core/common/utc_time.h"

#include <gtest/gtest.h>

namespace {

struct tm utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

TEST(UtcTime, SecondsSinceEpoch)
{
    EXPECT_EQ(nv_mktime(utc(1970, 1, 1)), 0);
    EXPECT_EQ(nv_mktime(utc(2000, 3, 1)), 951868800);
    EXPECT_EQ(nv_mktime(utc(2000, 2, 29, 23, 59, 59)), 951868799);
    EXPECT_EQ(nv_mktime(utc(2016, 1, 1)), 1451606400);
    EXPECT_EQ(nv_mktime(utc(2024, 1, 1)), 1704067200);
    // 2100 is not a leap year
    EXPECT_EQ(nv_mktime(utc(2100, 3, 1)) - nv_mktime(utc(2100, 2, 28)), 86400);
    // This is 2^32, so a 32-bit result would wrap to 0.
    EXPECT_EQ(nv_mktime(utc(2106, 2, 7, 6, 28, 16)), 4294967296LL);
}

TEST(UtcTime, BeforeEpochIsMinusOne)
{
    EXPECT_EQ(nv_mktime(utc(1969, 12, 31, 23, 59, 59)), -1);
    // Decades earlier still gives -1, so it is an error value, not a count.
    EXPECT_EQ(nv_mktime(utc(1900, 1, 1)), -1);
}

}  // namespace
