/*
 * Tests the flash driver's sector map, checked writes, erase timing and behaviour after a power
 * cut against a model of the chip's memory. Each test starts with erased flash, a running
 * oscillator and power on. Bodies that write or erase run on a simulated kernel thread through
 * on_kernel, and results are read back directly from the model's bytes, so the driver's own return
 * values are not the sole evidence.
 */
#include "board/common/flash.h"

#include <gtest/gtest.h>

#include <string.h>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/flash.h"
#include "platform/mcu/host/flash_model.h"

namespace {

constexpr uint32_t kBase = 0x08000000;
// One past the last byte, so a write may end here but not cross it.
constexpr uint32_t kEnd = 0x08100000;

const uint8_t *flash() { return mcu::host::flash_bytes(); }

// Runs `body` on a thread of a fresh simulated kernel.
void on_kernel(void (*body)())
{
    kernel::host::Simulation sim;
    bool done = false;
    struct Ctx {
        void (*body)();
        bool *done;
    } ctx{body, &done};
    sim.start(
        [](void *p) {
            Ctx *c = static_cast<Ctx *>(p);
            // A fatal assertion inside the body returns from the body only, so done is still set
            // and the simulation stops without waiting for the time limit.
            c->body();
            *c->done = true;
        },
        &ctx);
    ASSERT_TRUE(sim.run_until([&] { return done; }, 60'000'000));
}

class FlashDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Attach before the fill, since the fill goes to whatever memory flash_bytes returns at
        // that point.
        mcu::host::flash_attach(nullptr);
        memset(mcu::host::flash_bytes(), 0xFF, 1024 * 1024);
        mcu::host::set_hsi_running(true);
        // The model's state outlives a test, and the power cut test ends with the power still off.
        mcu::host::flash_restore_power();
    }
};

TEST_F(FlashDriver, SectorMap)
{
    EXPECT_EQ(stm32_flash_getnumpages(), 12u);
    // Four sectors of 16 KiB, one of 64 KiB and seven of 128 KiB: 64 + 64 + 896 = 1024 KiB.
    const uint32_t addresses[12] = {0x08000000, 0x08004000, 0x08008000, 0x0800C000, 0x08010000, 0x08020000,
                                    0x08040000, 0x08060000, 0x08080000, 0x080A0000, 0x080C0000, 0x080E0000};
    for (uint32_t i = 0; i < 12; i++) {
        EXPECT_EQ(stm32_flash_getpageaddr(i), addresses[i]);
    }
    EXPECT_EQ(stm32_flash_getpagesize(4), 65536u);
    EXPECT_EQ(stm32_flash_getpagesize(11), 131072u);
    EXPECT_EQ(stm32_flash_getpageaddr(12), 0u);
    EXPECT_EQ(stm32_flash_getpagesize(12), 0u);
    EXPECT_FALSE(stm32_flash_ispageerased(12));
}

TEST_F(FlashDriver, WritesAreCheckedAndVerified)
{
    on_kernel([] {
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const uint64_t ops = mcu::host::flash_operations();
        EXPECT_FALSE(stm32_flash_write(kBase + 0x4000, data, 3));  // odd length
        EXPECT_EQ(mcu::host::flash_operations(), ops);
        EXPECT_EQ(flash()[0x4000], 0xFF);

        // The start is not word-aligned, so the six bytes go out as half-words and end at 0x4008,
        // where the next write begins on a word boundary.
        EXPECT_TRUE(stm32_flash_write(kBase + 0x4002, data, 6));  // three half-words
        EXPECT_EQ(mcu::host::flash_operations(), ops + 3);
        EXPECT_EQ(memcmp(flash() + 0x4002, data, 6), 0);
        EXPECT_TRUE(stm32_flash_write(kBase + 0x4008, data, 8));  // two words
        EXPECT_EQ(mcu::host::flash_operations(), ops + 5);
        EXPECT_TRUE(mcu::flash_locked());

        EXPECT_TRUE(stm32_flash_write(kEnd - 2, data, 2));  // ends at the last byte
        EXPECT_FALSE(stm32_flash_write(kEnd - 1, data, 2));
        EXPECT_FALSE(stm32_flash_write(kBase - 2, data, 2));

        // Bits only clear: writing ones over zeros reads back wrong.
        const uint8_t ones[2] = {0xFF, 0xFF};
        // The half-word holds 1 and 2; programming ones cannot set the cleared bits, so the
        // read-back differs from the data and the write reports failure.
        EXPECT_FALSE(stm32_flash_write(kBase + 0x4002, ones, 2));
        EXPECT_TRUE(mcu::flash_locked());

        mcu::host::set_hsi_running(false);
        EXPECT_FALSE(stm32_flash_write(kBase + 0x4010, data, 2));
        EXPECT_EQ(flash()[0x4010], 0xFF);
        mcu::host::set_hsi_running(true);

        stm32_flash_keep_unlocked(true);
        EXPECT_TRUE(stm32_flash_write(kBase + 0x4010, data, 2));
        EXPECT_FALSE(mcu::flash_locked());
        // Turning the option off locks the flash at once, without waiting for another write.
        stm32_flash_keep_unlocked(false);
        EXPECT_TRUE(mcu::flash_locked());
    });
}

TEST_F(FlashDriver, EraseStallsTheProcessorForItsDuration)
{
    on_kernel([] {
        const uint8_t data[4] = {0, 0, 0, 0};
        // The zeros start 100 bytes into sector 5, so a check of the first word alone would still
        // call it erased.
        ASSERT_TRUE(stm32_flash_write(kBase + 0x20000 + 100, data, 4));
        EXPECT_FALSE(stm32_flash_ispageerased(5));
        kernel::sleep(5000);  // past the first seconds, where every time counts as recent
        for (int i = 0; i < 800; i++) {
            kernel::sleep(5000);
        }
        EXPECT_FALSE(stm32_flash_recent_erase());
        const uint64_t before = kernel::host::clock().now();
        EXPECT_TRUE(stm32_flash_erasepage(5));
        // The thread never sleeps between the two clock readings; the full second passes inside
        // the erase call.
        EXPECT_EQ(kernel::host::clock().now() - before, 1000000u);
        EXPECT_TRUE(stm32_flash_ispageerased(5));
        EXPECT_TRUE(stm32_flash_recent_erase());
        for (int i = 0; i < 590; i++) {
            kernel::sleep(5000);
        }
        // The window counts from the end of the erase. Twenty more sleeps bring the wait from 2.95
        // s to 3.05 s, which is no longer recent.
        EXPECT_TRUE(stm32_flash_recent_erase());  // 2.95 s after the end
        for (int i = 0; i < 20; i++) {
            kernel::sleep(5000);
        }
        EXPECT_FALSE(stm32_flash_recent_erase());
        EXPECT_FALSE(stm32_flash_erasepage(12));
        const uint64_t small = kernel::host::clock().now();
        // Sector 1 is already blank, yet the erase still takes its full 250 ms.
        EXPECT_TRUE(stm32_flash_erasepage(1));
        EXPECT_EQ(kernel::host::clock().now() - small, 250000u);
    });
}

TEST_F(FlashDriver, NothingReachesTheFlashAfterAPowerCut)
{
    on_kernel([] {
        const uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // One more operation is allowed. The aligned eight bytes need two word writes, so the
        // first word lands at 0x8000 and the second, at 0x8004, stays erased.
        mcu::host::flash_cut_power_after(1);
        EXPECT_FALSE(stm32_flash_write(kBase + 0x8000, data, 8));
        EXPECT_EQ(flash()[0x8000], 0);
        EXPECT_EQ(flash()[0x8004], 0xFF);
        EXPECT_FALSE(stm32_flash_erasepage(2));
        // Sector 2 starts at 0x8000, so a zero here shows that the erase did not happen either.
        EXPECT_EQ(flash()[0x8000], 0);
        EXPECT_TRUE(mcu::host::flash_power_cut());
    });
}

}  // namespace
