// The UTC clock on the test board.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "board/common/time_base.h"
#include "board/hal/system.h"
#include "core/rtc/rtc.h"
#include "tests/core/support/test_board.h"

namespace {

constexpr uint64_t SECOND = 1000000;
// 2024-01-01 00:00:00 UTC.
constexpr uint64_t UTC_2024 = 1704067200ULL * SECOND;
// 2021-12-31 23:59:59 UTC.
constexpr uint64_t UTC_2021_END = 1640995199ULL * SECOND;

// Each test builds its clock here with placement new, so each starts with no known time. The
// alignment is needed because a plain byte array does not promise it.
alignas(NV_RTC) uint8_t rtc_storage[sizeof(NV_RTC)];

std::vector<uint64_t> signing_stamps;
// Keeps each stamp in order, so a test can tell which time settings were passed on and which were
// refused.
void record_signing_stamp(uint64_t utc_usec)
{
    signing_stamps.push_back(utc_usec);
}

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtc = new (rtc_storage) NV_RTC();
        signing_stamps.clear();
        NV_RTC::set_signing_timestamp_updater(record_signing_stamp);
    }
    void TearDown() override
    {
        // The updater is registered on the class and not on this object, so it is removed by hand.
        // The destructor is also called by hand, since the storage is static and must not be
        // deleted.
        NV_RTC::set_signing_timestamp_updater(nullptr);
        rtc->~NV_RTC();
    }
    // The UTC time now, or 0 when unknown.
    uint64_t utc() const
    {
        uint64_t usec = 0;
        return rtc->get_utc_usec(usec) ? usec : 0;
    }

    NV_RTC *rtc = nullptr;
};

TEST_F(RtcTest, SourcesByPriority)
{
    // Sets the three lowest bits, which lets in all three sources used here. It must come before
    // the first time is set, because by default the ground station's time would be refused.
    rtc->allowed_types.set(7);
    ASSERT_TRUE(test_board::run([&] {
        EXPECT_EQ(utc(), 0u);
        rtc->set_utc_usec(UTC_2024, NV_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
        EXPECT_EQ(utc(), UTC_2024);
        EXPECT_EQ(stm32_get_utc_usec(), UTC_2024);
        // GPS is better and replaces the ground station's time.
        rtc->set_utc_usec(UTC_2024 + 20 * SECOND, NV_RTC::SOURCE_GPS);
        EXPECT_EQ(rtc->get_source(), NV_RTC::SOURCE_GPS);
        EXPECT_EQ(utc(), UTC_2024 + 20 * SECOND);
        // After GPS, neither GPS nor the ground station nor the hardware clock set it again.
        rtc->set_utc_usec(UTC_2024 + 40 * SECOND, NV_RTC::SOURCE_GPS);
        rtc->set_utc_usec(UTC_2024 + 60 * SECOND, NV_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
        rtc->set_utc_usec(UTC_2024 + 80 * SECOND, NV_RTC::SOURCE_HW);
        EXPECT_EQ(utc(), UTC_2024 + 20 * SECOND);
        // Time goes on with the board's clock.
        hal.scheduler->delay(1500);
        EXPECT_EQ(utc(), UTC_2024 + 20 * SECOND + 1500 * 1000);
    }));
    // One stamp for each accepted time. The three refused settings leave none.
    EXPECT_EQ(signing_stamps, (std::vector<uint64_t>{UTC_2024, UTC_2024 + 20 * SECOND}));
}

TEST_F(RtcTest, RejectedTimes)
{
    ASSERT_TRUE(test_board::run([&] {
        // Only GPS by default.
        rtc->set_utc_usec(UTC_2024, NV_RTC::SOURCE_HW);
        rtc->set_utc_usec(UTC_2024, NV_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
        EXPECT_EQ(utc(), 0u);
        // One second before 2022 is too early, even from GPS.
        rtc->set_utc_usec(UTC_2021_END, NV_RTC::SOURCE_GPS);
        EXPECT_EQ(utc(), 0u);

        // A better source with an earlier time does not move the clock back.
        rtc->allowed_types.set(7);
        // Puts the hardware clock 100 s ahead of the time set next, so a write back to it would
        // show.
        stm32_set_utc_usec(UTC_2024 + 100 * SECOND);
        rtc->set_utc_usec(UTC_2024, NV_RTC::SOURCE_HW);
        rtc->set_utc_usec(UTC_2024 - SECOND, NV_RTC::SOURCE_GPS);
        EXPECT_EQ(rtc->get_source(), NV_RTC::SOURCE_HW);
        EXPECT_EQ(utc(), UTC_2024);
        // The hardware clock's own time is not written back to it.
        EXPECT_EQ(stm32_get_utc_usec(), UTC_2024 + 100 * SECOND);
    }));
    // The accepted hardware time still produces a stamp, although it is not written back to its
    // clock.
    EXPECT_EQ(signing_stamps, std::vector<uint64_t>{UTC_2024});
}

TEST_F(RtcTest, TimeOfDay)
{
    // 12:00:45.000 on 2024-01-01.
    const uint64_t noon45 = UTC_2024 + (12 * 3600 + 45) * SECOND;
    struct Case {
        int32_t hour, min, sec, ms;
        uint32_t delay_ms;
    };
    // Delays from 12:00:45 to the next moment that matches, where -1 leaves a field open. Second
    // 30 has passed, so it is next reached 45 s later. Minute 0 comes round at 13:00:00, after 59
    // min 15 s = 3,555,000 ms. Hour 11 is over for the day, so the wait is 22 h 59 min 15 s =
    // 82,755,000 ms.
    const Case cases[] = {
        {-1, -1, 30, 0, 45000},
        {-1, -1, 50, 0, 5000},
        {-1, -1, -1, 500, 500},
        {-1, 0, 0, 0, 3555000},
        {13, 0, 0, 0, 3555000},
        {11, 0, 0, 0, 82755000},
        {-1, -1, -1, -1, 0},
    };
    ASSERT_TRUE(test_board::run([&] {
        uint8_t hour, min, sec;
        uint16_t ms;
        EXPECT_FALSE(rtc->get_system_clock_utc(hour, min, sec, ms));
        // With no known time the delay is 0, the same as when all fields are open.
        EXPECT_EQ(rtc->get_time_utc(-1, -1, 30, 0), 0u);
        rtc->set_utc_usec(noon45, NV_RTC::SOURCE_GPS);
        ASSERT_TRUE(rtc->get_system_clock_utc(hour, min, sec, ms));
        EXPECT_EQ(hour, 12);
        EXPECT_EQ(min, 0);
        EXPECT_EQ(sec, 45);
        EXPECT_EQ(ms, 0);
        for (const Case &c : cases) {
            EXPECT_EQ(rtc->get_time_utc(c.hour, c.min, c.sec, c.ms), c.delay_ms)
                << c.hour << ":" << c.min << ":" << c.sec << "." << c.ms;
        }
    }));
    uint8_t hour, min, sec;
    uint16_t ms;
    // The three whole days drop out and only the time of day is split into fields.
    NV_RTC::clock_ms_to_hms_fields(3ULL * 86400000 + 23 * 3600000 + 59 * 60000 + 58 * 1000 + 999, hour, min, sec, ms);
    EXPECT_EQ(hour, 23);
    EXPECT_EQ(min, 59);
    EXPECT_EQ(sec, 58);
    EXPECT_EQ(ms, 999);
}

}  // namespace
