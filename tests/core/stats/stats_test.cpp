// Lifetime statistics on the test board, with its storage kept across reboots.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <new>
#include <string>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/rtc/rtc.h"
#include "core/stats/stats.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

constexpr uint64_t SECOND = 1000000;

alignas(NV_Stats) uint8_t stats_storage[sizeof(NV_Stats)];
alignas(NV_RTC) uint8_t rtc_storage[sizeof(NV_RTC)];

const NV_Param::Info var_info[] = {
    {"STAT_", stats_storage, NV_Param::group(NV_Stats::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

using test_board::get_param;

// As the ground station sets a parameter: the value is stored, too.
void set_param(const char *name, float value) { test_board::set_param(name, value, true); }

// Counts the values the io thread writes to storage, by name.
class SaveCounter : public NV_ParamAnnouncer {
public:
    void send_parameter_value(const char *name, nv_var_type, float) override { saves[name]++; }
    std::map<std::string, int> saves;
};

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        NV_Param::set_announcer(&counter);
        rtc = new (rtc_storage) NV_RTC();
        stats = new (stats_storage) NV_Stats();
    }
    void TearDown() override
    {
        NV_Param::set_announcer(nullptr);
        stats->~NV_Stats();
        rtc->~NV_RTC();
    }

    // A boot: the parameters as at power-up, loaded from storage, then the vehicle's
    // start of the statistics.
    void boot()
    {
        stats->~NV_Stats();
        stats = new (stats_storage) NV_Stats();
        NV_Param::setup();
        NV_Param::load_all();
        stats->init();
    }
    // `seconds` of the vehicle's once-a-second update.
    void run_seconds(uint32_t seconds)
    {
        for (uint32_t i = 0; i < seconds; i++) {
            hal.scheduler->delay(1000);
            stats->update();
        }
    }
    static void drain() { hal.scheduler->delay(5); }

    NV_Stats *stats = nullptr;
    NV_RTC *rtc = nullptr;
    SaveCounter counter;
};

TEST_F(StatsTest, BootCountGrowsAcrossReboots)
{
    for (int boots = 1; boots <= 3; boots++) {
        ASSERT_TRUE(test_board::run([&] {
            boot();
            drain();
        }));
        EXPECT_EQ(get_param("STAT_BOOTCNT"), boots);
    }
    // The saved value comes back after the next reboot, too.
    ASSERT_TRUE(test_board::run([&] {
        stats->~NV_Stats();
        stats = new (stats_storage) NV_Stats();
        EXPECT_EQ(get_param("STAT_BOOTCNT"), 0);
        NV_Param::load_all();
    }));
    EXPECT_EQ(get_param("STAT_BOOTCNT"), 3);
}

TEST_F(StatsTest, FlightTimeCarriesFractionsWhileFlyingAndDropsThemAtLanding)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        hal.scheduler->delay(1000);
        for (int flight = 0; flight < 2; flight++) {
            stats->set_flying(true);
            hal.scheduler->delay(20250);
            stats->update();
            // Another true while flying keeps the start time.
            stats->set_flying(true);
            hal.scheduler->delay(12000);
            stats->update();
            hal.scheduler->delay(15250);
            stats->set_flying(false);
            hal.scheduler->delay(800);
        }
        EXPECT_EQ(stats->get_flight_time_s(), 94u);
        stats->flush();
        drain();
    }));
    EXPECT_EQ(get_param("STAT_FLTTIME"), 94);
}

TEST_F(StatsTest, TimesAreSavedEveryThirtySecondsAndOnlyWhenChanged)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        run_seconds(30);
        drain();
        EXPECT_EQ(get_param("STAT_RUNTIME"), 0);
        run_seconds(1);
        drain();
        EXPECT_EQ(get_param("STAT_RUNTIME"), 31);
        // The next flush is the first update more than 30 s after the last one.
        run_seconds(31);
        drain();
        EXPECT_EQ(get_param("STAT_RUNTIME"), 61);
    }));
    EXPECT_EQ(counter.saves["STAT_RUNTIME"], 2);
    // Never flown: the flight time was never written.
    EXPECT_EQ(counter.saves.count("STAT_FLTTIME"), 0u);
    EXPECT_EQ(get_param("STAT_FLTTIME"), 0);
}

TEST_F(StatsTest, ResetWithKnownUtcStoresTheDateAndClearsTheCounters)
{
    ASSERT_TRUE(test_board::run([&] {
        // 2024-01-01 00:00:00 UTC.
        rtc->set_utc_usec(1704067200ULL * SECOND, NV_RTC::SOURCE_GPS);
        boot();
        boot();
        run_seconds(40);
        EXPECT_EQ(get_param("STAT_RUNTIME"), 31);
        set_param("STAT_RESET", 0);
        run_seconds(1);
        drain();
    }));
    EXPECT_EQ(get_param("STAT_RESET"), 252460841);
    EXPECT_EQ(get_param("STAT_BOOTCNT"), 1);
    EXPECT_EQ(get_param("STAT_RUNTIME"), 0);
    EXPECT_EQ(get_param("STAT_FLTTIME"), 0);
}

TEST_F(StatsTest, ResetWithoutUtcRepeatsEverySecond)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        boot();
        set_param("STAT_RESET", 0);
        run_seconds(1);
        drain();
        EXPECT_EQ(get_param("STAT_RESET"), 0);
        EXPECT_EQ(get_param("STAT_BOOTCNT"), 1);
        // A boot counts; the next update resets the count to 1 again.
        boot();
        EXPECT_EQ(get_param("STAT_BOOTCNT"), 2);
        run_seconds(1);
        EXPECT_EQ(get_param("STAT_BOOTCNT"), 1);
    }));
}

TEST_F(StatsTest, AChangedResetDateClearsTheCountersToZeroBoots)
{
    ASSERT_TRUE(test_board::run([&] {
        boot();
        boot();
        set_param("STAT_RESET", 5);
        run_seconds(1);
    }));
    EXPECT_EQ(get_param("STAT_BOOTCNT"), 0);
}

}  // namespace
