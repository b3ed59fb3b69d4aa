/*
 * Checks the reset flags, backup registers, unique id and watchdog of the host chip model. What
 * outlives a reset sits in a retained state that the fixture owns: power_on fills it, begin_boot
 * starts a run on it, and a second begin_boot on the same state acts as a reset. Tests that need
 * time to pass run their body on a simulated thread. A reset does not end the test; the model
 * notes its cause, and the test reads that and the flags afterwards.
 */
#include "platform/mcu/system_control.h"

#include <gtest/gtest.h>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/system_model.h"

namespace {

using mcu::host::ResetCause;

constexpr uint8_t kId[mcu::kUniqueIdLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Chip : ::testing::Test {
    Chip()
    {
        // power_on comes first, since begin_boot works on the state it has filled in.
        mcu::host::power_on(state, kId);
        mcu::host::begin_boot(&state);
    }
    mcu::host::RetainedState state;
    kernel::host::Simulation sim;
};

// Runs `body` on a firmware thread of the simulation.
void on_thread(kernel::host::Simulation &sim, void (*body)(void *), void *arg, uint64_t run_us)
{
    sim.start(body, arg, "t", 100);
    sim.run_for(run_us);
}

TEST_F(Chip, PowerOnStateAndUniqueId)
{
    EXPECT_EQ(mcu::reset_flags(), mcu::kResetFlagPowerOn | mcu::kResetFlagPin);
    uint8_t id[mcu::kUniqueIdLength];
    mcu::read_unique_id(id);
    EXPECT_EQ(0, memcmp(id, kId, sizeof(id)));
    for (uint8_t i = 0; i < mcu::kBackupRegisterCount; i++) {
        EXPECT_EQ(mcu::backup_read(i), 0u);
    }
    EXPECT_FALSE(mcu::rtc_clock_enabled());
}

TEST_F(Chip, BackupWritesNeedTheBackupDomainUnlocked)
{
    // Both calls come before the unlock and must change nothing.
    mcu::backup_write(3, 0x1234);
    mcu::rtc_clock_enable_lsi();
    EXPECT_EQ(mcu::backup_read(3), 0u);
    EXPECT_FALSE(mcu::rtc_clock_enabled());
    mcu::backup_domain_write_enable();
    mcu::rtc_clock_enable_lsi();
    mcu::backup_write(3, 0x1234);
    mcu::backup_write(mcu::kBackupRegisterCount, 0x5678);  // out of range: ignored
    EXPECT_EQ(mcu::backup_read(3), 0x1234u);
    EXPECT_EQ(mcu::backup_read(mcu::kBackupRegisterCount), 0u);
    EXPECT_TRUE(mcu::rtc_clock_enabled());
    // Only the write that took effect is counted, not the locked one or the one out of range.
    EXPECT_EQ(mcu::host::backup_write_count(), 1u);

    // The backup domain keeps its registers and clock over a reset, but the write
    // access is locked again.
    mcu::host::begin_boot(&state);
    EXPECT_EQ(mcu::backup_read(3), 0x1234u);
    EXPECT_TRUE(mcu::rtc_clock_enabled());
    mcu::backup_write(3, 1);
    EXPECT_EQ(mcu::backup_read(3), 0x1234u);
}

TEST_F(Chip, ResetFlagsClear)
{
    mcu::clear_reset_flags();
    EXPECT_EQ(mcu::reset_flags(), 0u);
}


TEST_F(Chip, WatchdogResetsAfterItsPeriodUnlessRefreshed)
{
    static uint64_t refreshed_until;
    // Static, so that the captureless lambda can reach it.
    refreshed_until = 3000000;
    on_thread(
        sim,
        [](void *) {
            mcu::watchdog_start(2, 4095);
            // If this took effect, the watchdog would fire after 125 us, well before the first
            // refresh at 1000 us.
            mcu::watchdog_start(0, 0);  // already running: no change
            while (kernel::now_us() < refreshed_until) {
                kernel::sleep(1000);
                mcu::watchdog_refresh();
            }
            // The thread stays alive but stops refreshing.
            for (;;) {
                kernel::sleep(kernel::kLongestWait);
            }
        },
        nullptr, 0);
    sim.run_until([] { return mcu::host::reset_requested() != ResetCause::none; }, 10000000);
    EXPECT_EQ(mcu::host::reset_requested(), ResetCause::watchdog);
    // The last refresh falls at exactly 3000000. Prescaler 2 divides the 32 kHz clock by 16, so a
    // tick is 500 us, and 4095 + 1 ticks make 2048000 us.
    EXPECT_EQ(sim.now(), refreshed_until + 2048000);
    EXPECT_EQ(mcu::reset_flags() & (mcu::kResetFlagIndependentWatchdog | mcu::kResetFlagPin),
              mcu::kResetFlagIndependentWatchdog | mcu::kResetFlagPin);
}

TEST_F(Chip, ShortestWatchdogPeriod)
{
    on_thread(
        sim, [](void *) { mcu::watchdog_start(0, 0); }, nullptr, 1000);
    EXPECT_EQ(mcu::host::reset_requested(), ResetCause::watchdog);
    EXPECT_EQ(mcu::host::watchdog_deadline_us(), 125u);  // 1 tick of 4 / 32 kHz
}

TEST_F(Chip, CoreResetFreezesTheRetainedState)
{
    // Clears the power-on flag, so that the flags checked below come from the software reset
    // alone.
    mcu::clear_reset_flags();
    on_thread(
        sim,
        [](void *) {
            mcu::backup_domain_write_enable();
            mcu::backup_write(0, 7);
            mcu::system_reset();
        },
        nullptr, 1000);
    EXPECT_EQ(mcu::host::reset_requested(), ResetCause::software);
    EXPECT_EQ(mcu::reset_flags(), mcu::kResetFlagSoftware | mcu::kResetFlagPin);
    // In reset nothing more reaches the retained registers.
    mcu::backup_write(0, 8);
    mcu::clear_reset_flags();
    EXPECT_EQ(mcu::backup_read(0), 7u);
    EXPECT_NE(mcu::reset_flags(), 0u);
}

}  // namespace
