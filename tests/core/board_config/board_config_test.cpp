// Board configuration on the test board: start-up, the SD card, safety and the error loops.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "board/chibios/board_options.h"
#include "board/common/time_base.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/board_config/board_config.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

// The tests count time in microseconds, the unit of NV_HAL::micros64(), so both constants are
// multiples of one microsecond.
constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000 * MS;

// Raw storage instead of an object: every test builds a fresh NV_BoardConfig at this one address,
// which the parameter table below keeps pointing at.
alignas(NV_BoardConfig) uint8_t config_storage[sizeof(NV_BoardConfig)];

// The "BRD_" prefix joins the names in the group to form those used by get_param and set_param,
// such as BRD_OPTIONS. The entry of type NONE closes the table.
const NV_Param::Info var_info[] = {
    {"BRD_", config_storage, NV_Param::group(NV_BoardConfig::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

using test_board::get_param;
using test_board::set_param;

struct Text {
    uint64_t time_us;
    std::string text;
};
// Shared by all the tests in this file, so SetUp empties it before each one.
std::vector<Text> texts;
// Joins severity and text with a space, so one string comparison checks both: severity 6 with
// "Forcing" is stored as "6 Forcing".
void record_text(uint8_t severity, const char *text)
{
    texts.push_back({NV_HAL::micros64(), std::to_string(severity) + " " + text});
}

// The card, the board's safety state and the ground-station link, as the board
// configuration sees them.
class FakeLinks : public NV_BoardConfig::Links {
public:
    void board_setup() override { setups++; }
    void force_safety_off() override { forced_off = true; }
    uint8_t safety_switch_state() override
    {
        polls++;
        // Both conditions must hold before the answer changes. With polls_until_off at 3, the
        // first three calls return the preset state and the fourth returns SAFETY_ARMED.
        if (forced_off && polls > polls_until_off) {
            return NV_BoardConfig::SAFETY_ARMED;
        }
        return state;
    }
    bool retry_mount() override
    {
        // The attempt is recorded before it is judged, so the size is at least 1 here and a
        // mount_on_attempt of 0 can never match. Because the size is the attempt number, a test
        // that calls init() again must clear the vector first.
        mount_attempts_us.push_back(NV_HAL::micros64());
        return mount_attempts_us.size() == mount_on_attempt;
    }
    void update_receive() override { receives++; }
    void update_send() override { sends++; }

    uint32_t setups = 0;
    bool forced_off = false;
    uint32_t polls = 0;
    uint32_t polls_until_off = 0;
    uint8_t state = NV_BoardConfig::SAFETY_DISARMED;
    std::vector<uint64_t> mount_attempts_us;
    size_t mount_on_attempt = 0;  // 0: never
    uint32_t receives = 0;
    uint32_t sends = 0;
};

// The board after a watchdog reset, with the previous boot's armed and safety state.
class WatchdogUtil : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return true; }
};

// A board whose sensor chips may be absent.
class SensorsOptionalUtil : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
    bool sensors_optional() const override { return true; }
};

class BoardConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Placement new runs the constructor in the static storage, so no allocation is involved
        // and TearDown has to call the destructor itself.
        config = new (config_storage) NV_BoardConfig();
        NV_BoardConfig::set_links(&links);
        NV_HAL::set_gcs_text_sender(record_text);
        texts.clear();
        test_board::console().clear();
        test_board::util().set_soft_armed(false);
    }
    void TearDown() override
    {
        NV_BoardConfig::set_links(nullptr);
        NV_HAL::set_gcs_text_sender(nullptr);
        // A test may have left the HAL pointing at a util that belongs to the fixture or to its
        // own stack frame. Putting the shared one back keeps that pointer from outliving its
        // object.
        test_board::hal_object().util = &test_board::util();
        config->~NV_BoardConfig();
    }
    // Makes the board look as if it had just come out of a watchdog reset: the persistent data is
    // filled in first, then the HAL is switched to the util that reports the reset. It stays so
    // until the util pointer is set again, at the latest in TearDown.
    void after_watchdog_reset(bool was_armed, uint8_t safety_state)
    {
        watchdog_util.persistent_data.was_armed = was_armed;
        watchdog_util.persistent_data.safety_state = safety_state;
        test_board::hal_object().util = &watchdog_util;
    }

    NV_BoardConfig *config = nullptr;
    FakeLinks links;
    WatchdogUtil watchdog_util;
};

TEST_F(BoardConfigTest, DefaultsAndTheBoardOptionsReader)
{
    EXPECT_EQ(get_param("BRD_SERIAL_NUM"), 0);
    EXPECT_EQ(get_param("BRD_SAFETY_DEFLT"), 1);
    EXPECT_EQ(get_param("BRD_SAFETY_MASK"), 0);
    EXPECT_EQ(get_param("BRD_SAFETYOPTION"), 3);
    EXPECT_EQ(get_param("BRD_RTC_TYPES"), 1);
    EXPECT_EQ(get_param("BRD_RTC_TZ_MIN"), 0);
    EXPECT_EQ(get_param("BRD_SD_SLOWDOWN"), 0);
    EXPECT_EQ(get_param("BRD_OPTIONS"), 1);
    EXPECT_EQ(get_param("BRD_BOOT_DELAY"), 0);
    EXPECT_EQ(get_param("BRD_ALT_CONFIG"), 0);
    EXPECT_EQ(NV::boardConfig(), config);

    // Set through the parameter and read back through the ChibiOS function, which shows that the
    // reader returns the current parameter and not its default of 1.
    set_param("BRD_OPTIONS", 9);
    uint32_t options = 0;
    EXPECT_TRUE(ChibiOS::read_board_options(options));
    EXPECT_EQ(options, 9u);
    // The mask parameter still has its default of 0 here, so the value passed in is what
    // get_safety_mask returns.
    config->set_default_safety_ignore_mask(0x30);
    EXPECT_EQ(config->get_safety_mask(), 0x30u);
}

TEST_F(BoardConfigTest, SdCardMountRetries)
{
    struct Case {
        int8_t slowdown;
        size_t mount_on_attempt;  // 0: never
        size_t attempts;
        float slowdown_after;
        bool failed;
    };
    // Starting from 0, each failed attempt raises the slowdown by one: a mount on the third
    // attempt follows two failures and leaves 2. If all eight attempts fail, the parameter is back
    // at 0. A slowdown that is already set gets a single attempt and is kept, whether the card
    // mounts or not.
    const Case cases[] = {
        {0, 3, 3, 2, false},
        {0, 0, 8, 0, true},
        {5, 1, 1, 5, false},
        {8, 0, 1, 8, true},
        {40, 0, 1, 40, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.slowdown));
        links.mount_attempts_us.clear();
        links.mount_on_attempt = c.mount_on_attempt;
        test_board::console().clear();
        set_param("BRD_SD_SLOWDOWN", c.slowdown);
        ASSERT_TRUE(test_board::run([&] { config->init(); }));
        ASSERT_EQ(links.mount_attempts_us.size(), c.attempts);
        for (size_t i = 1; i < c.attempts; i++) {
            // The gap is checked exactly, which works because the test board's clock advances only
            // by the waits of the code under test.
            EXPECT_EQ(links.mount_attempts_us[i] - links.mount_attempts_us[i - 1], 5 * MS);
        }
        EXPECT_EQ(get_param("BRD_SD_SLOWDOWN"), c.slowdown_after);
        EXPECT_EQ(test_board::console(), c.failed ? "SDCard failed to start\n" : "");
    }
    // One board_setup() for each init(), over the five rows, however many mount attempts a row
    // took.
    EXPECT_EQ(links.setups, 5u);
}

TEST_F(BoardConfigTest, BootDelayIsCutAfterAWatchdogResetWhileArmed)
{
    // The card mounts at once, so no 5 ms retry waits are added to the boot delay being measured.
    links.mount_on_attempt = 1;
    set_param("BRD_BOOT_DELAY", 5000);
    uint64_t normal_us = 0;
    ASSERT_TRUE(test_board::run([&] {
        const uint64_t start = NV_HAL::micros64();
        config->init();
        normal_us = NV_HAL::micros64() - start;
    }));
    EXPECT_EQ(normal_us, 5000 * MS);

    after_watchdog_reset(true, NV_BoardConfig::SAFETY_DISARMED);
    // Without this the next mount would count as attempt 2, miss the expected attempt 1 and bring
    // in the retry waits.
    links.mount_attempts_us.clear();
    uint64_t watchdog_us = 0;
    ASSERT_TRUE(test_board::run([&] {
        const uint64_t start = NV_HAL::micros64();
        config->init();
        watchdog_us = NV_HAL::micros64() - start;
    }));
    // The parameter still asks for 5000 ms; the armed flag kept over the watchdog reset cuts the
    // wait to 200 ms.
    EXPECT_EQ(watchdog_us, 200 * MS);
}

TEST_F(BoardConfigTest, TheHardwareClockSetsUtcOnlyWhenAllowed)
{
    links.mount_on_attempt = 1;
    constexpr uint64_t utc_2024 = 1704067200ULL * SECOND;
    uint64_t utc = 0;
    // Starts as true, so the first EXPECT_FALSE can pass only if get_utc_usec really returned
    // false.
    bool known = true;
    ASSERT_TRUE(test_board::run([&] {
        stm32_set_utc_usec(utc_2024);
        config->init();
        known = NV::rtc().get_utc_usec(utc);
    }));
    EXPECT_FALSE(known);

    // The default of 1 left UTC unknown although the hardware clock was set; with 4 the same steps
    // must yield a time from SOURCE_HW.
    set_param("BRD_RTC_TYPES", 4);
    links.mount_attempts_us.clear();
    ASSERT_TRUE(test_board::run([&] {
        stm32_set_utc_usec(utc_2024);
        config->init();
        known = NV::rtc().get_utc_usec(utc);
    }));
    EXPECT_TRUE(known);
    // The clock runs on between setting and reading it, so up to 1 ms of difference is accepted.
    EXPECT_NEAR(double(utc), double(utc_2024), double(MS));
    EXPECT_EQ(NV::rtc().get_source(), NV_RTC::SOURCE_HW);
}

TEST_F(BoardConfigTest, SafetyButtonPresses)
{
    struct Case {
        uint8_t presses;
        uint16_t options;
        bool armed;
        uint8_t state;
        bool toggles;
    };
    // Exactly 10 presses count; 9 and 11 do nothing. Option bit 0 is needed to toggle from
    // SAFETY_DISARMED, bit 1 from SAFETY_ARMED, and bit 2 as well while the vehicle is armed: 3 is
    // refused there and 7 accepted. From SAFETY_NONE the toggle works with no bit set.
    const Case cases[] = {
        {9, 3, false, NV_BoardConfig::SAFETY_DISARMED, false},
        {10, 3, false, NV_BoardConfig::SAFETY_DISARMED, true},
        {11, 3, false, NV_BoardConfig::SAFETY_DISARMED, false},
        {10, 2, false, NV_BoardConfig::SAFETY_DISARMED, false},
        {10, 1, false, NV_BoardConfig::SAFETY_ARMED, false},
        {10, 2, false, NV_BoardConfig::SAFETY_ARMED, true},
        {10, 3, true, NV_BoardConfig::SAFETY_ARMED, false},
        {10, 7, true, NV_BoardConfig::SAFETY_ARMED, true},
        {10, 0, false, NV_BoardConfig::SAFETY_NONE, true},
    };
    for (const Case &c : cases) {
        set_param("BRD_SAFETYOPTION", c.options);
        test_board::util().set_soft_armed(c.armed);
        links.state = c.state;
        EXPECT_EQ(config->safety_button_handle_pressed(c.presses), c.toggles)
            << int(c.presses) << " options " << c.options << " armed " << c.armed << " state " << int(c.state);
    }
}

TEST_F(BoardConfigTest, SafetyIsForcedOffByDefaultZeroAndAfterAWatchdogResetWithSafetyOff)
{
    struct Case {
        int8_t safety_default;
        bool watchdog;
        uint8_t previous_state;
        bool forced;
        bool text;
    };
    // A default of 0 forces safety off silently. With a default of 1 it is forced off only when
    // the board comes from a watchdog reset and the saved state was SAFETY_ARMED, and then the
    // ground station is told.
    const Case cases[] = {
        {1, false, 0, false, false},
        {0, false, 0, true, false},
        {1, true, NV_BoardConfig::SAFETY_DISARMED, false, false},
        {1, true, NV_BoardConfig::SAFETY_ARMED, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.safety_default) * 10 + int(c.previous_state));
        // A new object brings the poll count and the forced_off flag back to their starting
        // values, so that no row sees the calls of the one before.
        links = FakeLinks();
        // Polls 1 to 3 still show the old state and the fourth shows safety off, so three waits of
        // 20 ms pass: 60 ms.
        links.polls_until_off = 3;
        texts.clear();
        set_param("BRD_SAFETY_DEFLT", c.safety_default);
        // Undoes the watchdog util of an earlier row.
        test_board::hal_object().util = &test_board::util();
        if (c.watchdog) {
            after_watchdog_reset(false, c.previous_state);
        }
        uint64_t took_us = 0;
        ASSERT_TRUE(test_board::run([&] {
            const uint64_t start = NV_HAL::micros64();
            config->init_safety();
            took_us = NV_HAL::micros64() - start;
        }));
        EXPECT_EQ(links.forced_off, c.forced);
        // The board reports safety off at the fourth poll, 20 ms apart.
        EXPECT_EQ(took_us, c.forced ? 60 * MS : 0);
        ASSERT_EQ(texts.size(), c.text ? 1u : 0u);
        if (c.text) {
            EXPECT_EQ(texts[0].text, "6 Forcing safety off for watchdog\n");
        }
    }
}

TEST_F(BoardConfigTest, SafetyWaitGivesUpAfterTwentyPolls)
{
    // More polls than init_safety makes, so safety never reads as off. It stops after 20 waits of
    // 20 ms, 400 ms in all, and still returns.
    links.polls_until_off = 1000;
    set_param("BRD_SAFETY_DEFLT", 0);
    uint64_t took_us = 0;
    ASSERT_TRUE(test_board::run([&] {
        const uint64_t start = NV_HAL::micros64();
        config->init_safety();
        took_us = NV_HAL::micros64() - start;
    }));
    EXPECT_EQ(took_us, 400 * MS);
}

// The error loop never returns: the board runs it for 16 s.
TEST_F(BoardConfigTest, AllocationErrorLoopReportsEveryFiveSecondsAndServesTheLink)
{
    // run() gives false because the call has not returned when the time is up. The extra
    // microsecond lets the pass due at exactly 16 s take place.
    EXPECT_FALSE(test_board::run([&] { NV_BoardConfig::allocation_error("motors"); }, 16 * SECOND + 1));
    EXPECT_TRUE(NV_BoardConfig::in_error_loop());
    const std::string line = "Allocation Error: Unable to allocate motors\n";
    EXPECT_EQ(test_board::console(), line + line + line);
    ASSERT_EQ(texts.size(), 3u);
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(texts[i].text, "2 Allocation Error: Unable to allocate motors");
        // The first report comes after 5 s and not on entry, so 16 s hold three of them: at 5, 10
        // and 15 s.
        EXPECT_EQ(texts[i].time_us, (i + 1) * 5 * SECOND);
    }
    // Served every 5 ms.
    EXPECT_EQ(links.receives, 3201u);
    // Passes run from 0 to 16000 ms inclusive in steps of 5 ms: 16000 / 5 + 1 = 3201.
    EXPECT_EQ(links.sends, 3201u);
    EXPECT_GE(test_board::scheduler().expected_delays, 3201u);
}

TEST_F(BoardConfigTest, ConfigErrorFormatsItsArgumentsInEveryReport)
{
    EXPECT_FALSE(test_board::run([&] { NV_BoardConfig::config_error("%s on port %d", "GPS", 2); }, 11 * SECOND));
    EXPECT_EQ(test_board::console(), "Config Error: GPS on port 2\nConfig Error: GPS on port 2\n");
    ASSERT_EQ(texts.size(), 2u);
    // The second report is the one to check: a variable argument list is used up by formatting it
    // once, so the repeat shows whether the arguments survived the first.
    EXPECT_EQ(texts[1].text, "2 Config Error: GPS on port 2");
}

// A missing sensor stops the vehicle in the error loop, except on a board whose sensors
// may be absent: there it is reported once and start-up goes on.
TEST_F(BoardConfigTest, AMissingSensorIsAConfigErrorUnlessTheBoardsSensorsAreOptional)
{
    EXPECT_FALSE(test_board::run([&] { NV_BoardConfig::sensor_missing("Baro: %s", "no driver"); }, 11 * SECOND));
    EXPECT_EQ(test_board::console(), "Config Error: Baro: no driver\nConfig Error: Baro: no driver\n");

    test_board::console().clear();
    texts.clear();
    SensorsOptionalUtil optional_util;
    test_board::hal_object().util = &optional_util;
    // Here run() gives true because sensor_missing returns. The 6 s limit lies beyond the loop's
    // first report at 5 s, so entering the loop would show up as a failure.
    EXPECT_TRUE(test_board::run([&] { NV_BoardConfig::sensor_missing("INS: %s", "no driver"); }, 6 * SECOND));
    EXPECT_EQ(test_board::console(), "Config Error: INS: no driver\n");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "2 Config Error: INS: no driver");
}

TEST_F(BoardConfigTest, ErrorFormatIsCutAtFiftyOneCharacters)
{
    // Six seconds hold a single report, so the console has one line. The 37 characters kept are 26
    // letters, 10 digits and the first capital; the newline comes on top of the 51.
    EXPECT_FALSE(test_board::run(
        [&] { NV_BoardConfig::config_error("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"); },
        6 * SECOND));
    // "Config Error: " is 14 characters, so 37 of the text remain.
    EXPECT_EQ(test_board::console(), "Config Error: abcdefghijklmnopqrstuvwxyz0123456789A\n");
}

}  // namespace
