#include <gtest/gtest.h>

#include "core/rtc/jitter_correction.h"

namespace {

constexpr uint64_t MS = 1000;

TEST(JitterCorrection, DelayedMessagesTakeTheSmallestLag)
{
    JitterCorrection jitter(500, 100);
    // The first message fixes the offset; later ones that took longer keep it.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1000 * MS, 5000 * MS), 5000 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1100 * MS, 5130 * MS), 5100 * MS);
    // One that arrived faster moves the offset down at once.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1200 * MS, 5190 * MS), 5190 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1300 * MS, 5300 * MS), 5290 * MS);
}

TEST(JitterCorrection, NoEstimateLagsMoreThanTheMaximum)
{
    JitterCorrection jitter(500, 100);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1000 * MS, 1000 * MS), 1000 * MS);
    // A message whose estimate lags local time by 2 s is placed 500 ms before local time.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1100 * MS, 3100 * MS), 2600 * MS);
    // The offset followed: the next message on time keeps the new offset.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1200 * MS, 2700 * MS), 2700 * MS);
}

TEST(JitterCorrection, OffsetFollowsDriftAfterConvergenceLoops)
{
    JitterCorrection jitter(500, 3);
    // The remote clock falls behind by 100 ms after the first message.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1000 * MS, 1100 * MS), 1100 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1100 * MS, 1300 * MS), 1200 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1200 * MS, 1400 * MS), 1300 * MS);
    // Three samples in: the offset is their smallest (still 100 ms).
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1300 * MS, 1500 * MS), 1400 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1400 * MS, 1600 * MS), 1500 * MS);
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1500 * MS, 1700 * MS), 1600 * MS);
    // Three more at 200 ms: the offset has moved up with the drift.
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(1600 * MS, 1800 * MS), 1800 * MS);
}

TEST(JitterCorrection, MillisecondsGoThroughTheSameCorrection)
{
    JitterCorrection jitter(500, 100);
    EXPECT_EQ(jitter.correct_offboard_timestamp_msec(1000, 9000), 9000u);
    EXPECT_EQ(jitter.correct_offboard_timestamp_msec(2000, 12000), 11500u);
}

}  // namespace
