/*
 * Checks the board's time functions against a simulated clock: the 16-, 32- and 64-bit microsecond
 * counts, the millisecond counts and the UTC clock behind FAT time stamps. Simulated time passes
 * in run_for, and reader threads spawned before that call take their samples while it runs. The
 * 32-bit microsecond count may start at an offset, so the tests compare differences rather than
 * absolute values.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "board/common/time_base.h"
#include "board/hal/system.h"
#include "platform/kernel/host/simulation.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using kernel::host::Simulation;
using kernel::testing::Threads;

TEST(TimeBase, MicrosFollowsTheSixteenBitCounterAcrossItsWraps)
{
    Simulation sim;
    Threads threads;
    std::vector<std::pair<uint64_t, uint32_t>> readings;
    threads.spawn("reader", 100, [&] {
        for (int i = 0; i < 60; i++) {
            readings.emplace_back(NV_HAL::micros64(), NV_HAL::micros());
            EXPECT_EQ(NV_HAL::micros16(), uint16_t(NV_HAL::micros64()));
            // 61003 µs stays below the 65536 µs period of the 16-bit counter, so no wrap goes
            // unseen. 60 rounds take about 3.66 s and end inside the 4 s run.
            kernel::sleep(61003);
        }
    });
    sim.run_for(4'000'000);
    ASSERT_EQ(readings.size(), 60u);
    // The 32-bit clock keeps its distance to the 64-bit one (0 after a power-on).
    const uint32_t offset = readings[0].second - uint32_t(readings[0].first);
    for (const auto &r : readings) {
        EXPECT_EQ(r.second - uint32_t(r.first), offset) << "at " << r.first;
    }
}

TEST(TimeBase, MicrosUnderCountsWhenNotReadWithinTheCounterPeriod)
{
    Simulation sim;
    Threads threads;
    uint32_t first = 0;
    uint32_t second = 0;
    threads.spawn("reader", 100, [&] {
        first = NV_HAL::micros();
        // The clock is not read between the two sleeps, so 70000 µs pass from one reading to the
        // next. One whole wrap goes uncounted and the difference is 4464.
        kernel::sleep(35000);
        kernel::sleep(35000);
        second = NV_HAL::micros();
    });
    sim.run_for(100'000);
    EXPECT_EQ(second - first, 70000u - 65536u);
}

TEST(TimeBase, MicrosWrapsAtThirtyTwoBits)
{
    Simulation sim;
    Threads threads;
    uint32_t last = NV_HAL::micros();
    const uint32_t offset = last - uint32_t(NV_HAL::micros64());
    int wraps = 0;
    bool exact = true;
    threads.spawn("reader", 100, [&] {
        for (;;) {
            const uint32_t now = NV_HAL::micros();
            // A reading below the previous one marks a 32-bit wrap. Sleeping 65000 µs keeps the
            // reads within the 16-bit period all the way.
            wraps += now < last ? 1 : 0;
            exact = exact && now - uint32_t(NV_HAL::micros64()) == offset;
            last = now;
            kernel::sleep(65000);
        }
    });
    sim.run_for((uint64_t(1) << 32) + 1'000'000);
    EXPECT_EQ(wraps, 1);
    EXPECT_TRUE(exact);
}

TEST(TimeBase, MillisIsTheSixtyFourBitClockTruncated)
{
    Simulation sim;
    sim.run_for(1'999);
    EXPECT_EQ(NV_HAL::millis(), 1u);
    EXPECT_EQ(NV_HAL::millis64(), 1u);
    // The 1999 µs already run and these 3001 µs make 5 ms on top of 2^32 ms, so the truncated
    // counts show just 5.
    sim.run_for((uint64_t(1) << 32) * 1000 + 3'001);
    EXPECT_EQ(NV_HAL::millis64(), (uint64_t(1) << 32) + 5);
    EXPECT_EQ(NV_HAL::millis(), 5u);
    EXPECT_EQ(NV_HAL::millis16(), 5u);
}

TEST(TimeBase, FatTimeStampFollowsTheUtcClock)
{
    Simulation sim;
    // 0x210000 is month 1 << 21 | day 1 << 16, that is 1980-01-01 00:00:00, the earliest valid FAT
    // stamp.
    EXPECT_EQ(get_fattime(), 0x210000u) << "no UTC known";

    sim.run_for(2'000'000);
    const uint64_t utc = 1614834367ULL * 1000000;  // 2021-03-04 05:06:07
    stm32_set_utc_usec(utc);
    EXPECT_EQ(stm32_get_utc_usec(), utc);
    // 2021 is stored as 41 years after 1980, and 7 s as 3 because FAT counts in steps of two
    // seconds.
    const uint32_t expected = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 3u;
    EXPECT_EQ(get_fattime(), expected);

    stm32_set_utc_usec(1'000'000);  // earlier than the time since boot: ignored
    EXPECT_EQ(stm32_get_utc_usec(), utc);
    sim.run_for(2'000'000);
    EXPECT_EQ(stm32_get_utc_usec(), utc + 2'000'000);
    EXPECT_EQ(get_fattime(), expected + 1) << "two seconds later";
}

uint32_t fat(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second)
{
    // The year field has 7 bits, so 1980 + 127 = 2107 is the last year. An odd second rounds down:
    // 59 becomes 29.
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

TEST(TimeBase, FatTimeStampCalendar)
{
    struct Case {
        uint64_t unix_seconds;
        uint32_t stamp;
    };
    const Case cases[] = {
        {315532800, fat(1980, 1, 1, 0, 0, 0)},
        {1582977659, fat(2020, 2, 29, 12, 0, 59)},   // leap year
        {951868798, fat(2000, 2, 29, 23, 59, 58)},   // century divisible by 400
        {4107542400, fat(2100, 3, 1, 0, 0, 0)},      // 2100 has no 29 February
        {4354819199, fat(2107, 12, 31, 23, 59, 59)}, // the last FAT second
        {315532799, 0x210000},                        // before FAT's epoch
        {4354819200, 0x210000},                       // beyond FAT's years
    };
    for (const Case &c : cases) {
        // The added 999999 µs show that a fraction of a second is dropped and does not push a time
        // over either limit of the range.
        EXPECT_EQ(fat_time_stamp(c.unix_seconds * 1000000 + 999999), c.stamp) << c.unix_seconds;
    }
}

}  // namespace
