#include "board/chibios/storage.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/chibios/flash.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/host/flash_model.h"
#include "sim/board/board_state_file.h"
#include "tests/core/support/layout_decoder.h"
#include "tests/core/support/test_board.h"

namespace {

constexpr size_t kImage = 15360;
constexpr uint32_t kSectorSize = 16384;
constexpr uint32_t kLogOffset = 16384;  // flash sectors 1 and 2

using Image = std::vector<uint8_t>;

ChibiOS::Flash board_flash;

// What an independent reading of flash sectors 1 and 2 gives.
Image decoded()
{
    Image image(kImage);
    const uint8_t *flash = mcu::host::flash_bytes();
    EXPECT_TRUE(layout::decode_flash_log(flash + kLogOffset, flash + kLogOffset + kSectorSize, kSectorSize,
                                         image.data()));
    return image;
}

class BoardStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        mcu::host::flash_attach(nullptr);
        memset(mcu::host::flash_bytes(), 0xFF, 1024 * 1024);
        mcu::host::set_hsi_running(true);
        mcu::host::flash_restore_power();
        test_board::hal_object().flash = &board_flash;
        test_board::util().set_soft_armed(false);
        test_board::console().clear();
        boot();
    }
    void TearDown() override
    {
        test_board::hal_object().storage = &test_board::ram_storage();
        mcu::host::flash_restore_power();
    }

    // A new storage object, as after a reset.
    void boot()
    {
        storage.reset(new ChibiOS::Storage());
        test_board::hal_object().storage = storage.get();
    }
    Image image()
    {
        void *ptr;
        size_t size;
        EXPECT_TRUE(storage->get_storage_ptr(ptr, size));
        return Image(static_cast<uint8_t *>(ptr), static_cast<uint8_t *>(ptr) + size);
    }
    // Runs the board for `ms`; the storage thread ticks every millisecond.
    static bool run_ms(uint32_t ms, const std::function<void()> &first = [] {})
    {
        return test_board::run([&] {
            first();
            test_board::scheduler().delay(uint16_t(ms));
        });
    }

    std::unique_ptr<ChibiOS::Storage> storage;
};

TEST_F(BoardStorage, OpensOnFirstUseAndReadsBackAfterABoot)
{
    EXPECT_FALSE(storage->healthy());
    void *ptr;
    size_t size;
    EXPECT_FALSE(storage->get_storage_ptr(ptr, size));
    ASSERT_TRUE(run_ms(50, [&] {
        const uint8_t line[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        storage->write_block(15352, line, 8);  // the last line
        storage->write_block(15353, line, 8);  // past the end: ignored
        storage->write_block(100, "hello", 5);
        test_board::scheduler().delay(50);
        EXPECT_TRUE(storage->healthy());
    }));
    EXPECT_NE(test_board::console().find("Storage: Using flash pages 1 and 2\nInitialised Storage type=2\n"),
              std::string::npos);
    const Image written = image();
    EXPECT_EQ(written[15359], 8);
    EXPECT_EQ(decoded(), written);

    boot();
    ASSERT_TRUE(run_ms(1, [&] {
        char text[6] = {};
        storage->read_block(text, 100, 5);
        EXPECT_STREQ(text, "hello");
        uint8_t untouched[3] = {9, 9, 9};
        storage->read_block(untouched, 15358, 3);  // out of range: nothing copied
        EXPECT_EQ(untouched[0], 9);
    }));
    EXPECT_EQ(image(), written);
}

TEST_F(BoardStorage, OneDirtyLineReachesFlashPerMillisecond)
{
    ASSERT_TRUE(test_board::run([&] {
        uint8_t data[800];
        for (size_t i = 0; i < sizeof(data); i++) {
            data[i] = uint8_t(i + 1);
        }
        storage->write_block(0, data, sizeof(data));  // 100 lines
        const uint64_t ops = mcu::host::flash_operations();
        storage->write_block(0, data, sizeof(data));  // the same bytes: nothing more to do
        uint32_t lines_in_flash = 0;
        for (int ms = 0; ms < 120; ms++) {
            test_board::scheduler().delay(1);
            uint32_t now = 0;
            const Image flash = decoded();
            for (uint32_t line = 0; line < 100; line++) {
                now += memcmp(&flash[line * 8], &data[line * 8], 8) == 0;
            }
            EXPECT_LE(now, lines_in_flash + 1) << "at " << ms << " ms";
            lines_in_flash = now;
        }
        EXPECT_EQ(lines_in_flash, 100u);
        // Header and valid mark of 100 one-line blocks, and their data: four half-words
        // or, at every other block where it is word-aligned, two words.
        EXPECT_EQ(mcu::host::flash_operations() - ops, 100u * 2 + 50u * 4 + 50u * 2);
    }));
}

TEST_F(BoardStorage, ALineChangedWhileBeingWrittenIsWrittenAgain)
{
    // Writes fail while the oscillator is off; the change made meanwhile goes out after.
    ASSERT_TRUE(test_board::run([&] {
        storage->write_block(8, "AAAAAAAA", 8);
        test_board::scheduler().delay(5);
        storage->write_block(8, "BBBBBBBB", 8);
        storage->_timer_tick();  // written while ...
        storage->write_block(8, "CCCCCCCC", 8);  // ... the line changes again
        test_board::scheduler().delay(5);
    }));
    EXPECT_EQ(memcmp(&decoded()[8], "CCCCCCCC", 8), 0);
}

TEST_F(BoardStorage, FailingWritesTurnUnhealthyAndReinitialiseAtMostEveryFiveSeconds)
{
    std::vector<uint32_t> reinit_times;
    ASSERT_TRUE(test_board::run([&] {
        auto wait_until = [&](uint32_t ms) {
            while (NV_HAL::millis() < ms) {
                const size_t before = test_board::console().size();
                test_board::scheduler().delay(1);
                if (test_board::console().find("Storage: failed at ", before) != std::string::npos) {
                    reinit_times.push_back(NV_HAL::millis());
                }
            }
        };
        storage->write_block(0, "xxxxxxxx", 8);
        wait_until(10);
        EXPECT_TRUE(storage->healthy());
        mcu::host::set_hsi_running(false);  // every program operation now fails
        test_board::util().set_soft_armed(true);
        storage->write_block(16, "yyyyyyyy", 8);
        wait_until(2500);
        EXPECT_FALSE(storage->healthy());
        EXPECT_TRUE(reinit_times.empty());  // armed: no erase
        test_board::util().set_soft_armed(false);
        wait_until(12000);
        mcu::host::set_hsi_running(true);
        wait_until(18500);
        EXPECT_TRUE(storage->healthy());
    }));
    const std::string &console = test_board::console();
    ASSERT_EQ(reinit_times.size(), 3u) << console;
    // Noted when each start-over ended; they began more than 5 s apart.
    EXPECT_GT(reinit_times[1] - reinit_times[0], 4500u);
    EXPECT_GT(reinit_times[2] - reinit_times[1], 4500u);
    EXPECT_NE(console.find(" - re-init 0\n"), std::string::npos);
    EXPECT_NE(console.find(" - re-init 1\n"), std::string::npos);
    const Image written = image();
    EXPECT_EQ(memcmp(&written[0], "xxxxxxxx", 8), 0);
    EXPECT_EQ(memcmp(&written[16], "yyyyyyyy", 8), 0);
    EXPECT_EQ(decoded(), written);  // the failed start-overs lost nothing
}

TEST_F(BoardStorage, EraseEmptiesRamAndFlashTogether)
{
    ASSERT_TRUE(run_ms(20, [&] {
        storage->write_block(40, "zzzzzzzz", 8);
        test_board::scheduler().delay(5);
        EXPECT_TRUE(storage->erase());
        uint8_t back[8];
        storage->read_block(back, 40, 8);
        EXPECT_EQ(back[0], 0);
    }));
    EXPECT_EQ(decoded(), Image(kImage, 0));
    boot();
    ASSERT_TRUE(run_ms(1, [&] {
        uint8_t back[8] = {1};
        storage->read_block(back, 40, 8);
        EXPECT_EQ(back[0], 0);
    }));
}

TEST_F(BoardStorage, TheImageLivesInTheBoardStateFile)
{
    char folder[] = "/tmp/raviri-storage-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string error;
    {
        sim::board::BoardStateFile state;
        ASSERT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::flash_attach(state.flash());
        boot();
        ASSERT_TRUE(run_ms(20, [&] { storage->write_block(200, "persist!", 8); }));
        mcu::host::flash_attach(nullptr);
    }
    {
        sim::board::BoardStateFile state;
        ASSERT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::flash_attach(state.flash());
        boot();
        ASSERT_TRUE(run_ms(1, [&] {
            char back[9] = {};
            storage->read_block(back, 200, 8);
            EXPECT_STREQ(back, "persist!");
        }));
        mcu::host::flash_attach(nullptr);
    }
    unlink((std::string(folder) + "/" + sim::board::BoardStateFile::kFileName).c_str());
    rmdir(folder);
}

// Power is cut after every flash operation of a run of line writes that crosses the
// switch to the other sector and the full-sector switch after it. After the reboot
// the image must be the one before the run with a prefix of the lines written (the
// lines go out in order), never anything else.
TEST_F(BoardStorage, PowerCutAtAnyFlashOperationLeavesAConsistentImage)
{
    std::mt19937 rng(17);
    // A spread of data, then sector 1 filled to a few lines before its switch.
    ASSERT_TRUE(test_board::run([&] {
        for (int i = 0; i < 60; i++) {
            const uint32_t value = rng() | 1;
            storage->write_block(uint16_t((rng() % 1920) * 8), &value, 4);
        }
        test_board::scheduler().delay(100);
        uint16_t line = 0;
        while (mcu::host::flash_bytes()[kLogOffset + kSectorSize] == 0xFF ||
               decoded().empty()) {  // until sector 2 is marked available and in use
            const uint8_t *s = mcu::host::flash_bytes() + kLogOffset;
            size_t at = 4;
            while (layout::le16(s + at) != 0xFFFF) {
                at += 2 + ((layout::le16(s + at) >> 13) + 1) * 8;
            }
            if (at + 7 * 10 >= kSectorSize) {
                break;
            }
            const uint32_t value = rng();
            storage->write_block(uint16_t(8 * (line++ % 64) + 4), &value, 4);
            test_board::scheduler().delay(1);
        }
        test_board::scheduler().delay(5);
    }));
    const std::vector<uint8_t> snapshot(mcu::host::flash_bytes(), mcu::host::flash_bytes() + 1024 * 1024);
    const Image base = decoded();

    // The run: 60 lines, in ascending order, with new values.
    std::vector<uint16_t> lines;
    for (uint16_t l = 100; l < 1900 && lines.size() < 60; l = uint16_t(l + 1 + rng() % 40)) {
        lines.push_back(l);
    }
    std::vector<Image> states{base};
    for (uint16_t l : lines) {
        Image next = states.back();
        for (int b = 0; b < 8; b++) {
            next[l * 8 + b] = uint8_t(l + b + 1);
        }
        states.push_back(next);
    }
    auto restore = [&] { memcpy(mcu::host::flash_bytes(), snapshot.data(), snapshot.size()); };
    auto do_run = [&] {
        storage->read_block(nullptr, 0, 0);  // open
        for (uint16_t l : lines) {
            uint8_t data[8];
            for (int b = 0; b < 8; b++) {
                data[b] = uint8_t(l + b + 1);
            }
            storage->write_block(uint16_t(l * 8), data, 8);
        }
        test_board::scheduler().delay(200);
    };

    restore();
    boot();
    mcu::host::flash_reset_operations();
    ASSERT_TRUE(test_board::run(do_run));
    const uint64_t total = mcu::host::flash_operations();
    ASSERT_EQ(decoded(), states.back());
    ASSERT_GT(total, 800u);  // the full-sector switch rewrote the image

    // Every operation of the line writes and switches; the bulk copy of the full-sector
    // switch (covered operation by operation by the flash log's own test) in steps.
    for (uint64_t cut = 0; cut < total; cut += cut < 420 || cut + 60 > total ? 1 : 7) {
        restore();
        boot();
        mcu::host::flash_reset_operations();
        mcu::host::flash_cut_power_after(cut);
        ASSERT_TRUE(test_board::run(do_run));
        mcu::host::flash_restore_power();
        boot();
        Image after;
        ASSERT_TRUE(test_board::run([&] {
            storage->read_block(nullptr, 0, 0);
            after = image();
        }));
        bool consistent = false;
        for (const Image &s : states) {
            consistent = consistent || after == s;
        }
        ASSERT_TRUE(consistent) << "power cut after " << cut << " of " << total << " operations";
        ASSERT_EQ(decoded(), after);
    }
}

}  // namespace
