#include "board/chibios/storage.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/chibios/flash.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/host/flash_model.h"
#include "sim/board/board_state_file.h"
#include "tests/core/support/layout_decoder.h"
#include "tests/board/storage/flash_storage_fixture.h"
#include "tests/core/support/test_board.h"

namespace {

constexpr size_t kImage = 15360;
constexpr uint32_t kSectorSize = 16384;
constexpr uint32_t kLogOffset = 16384;  // flash sectors 1 and 2

using Image = std::vector<uint8_t>;

// What an independent reading of flash sectors 1 and 2 gives.
Image decoded()
{
    Image image(kImage);
    const uint8_t *flash = mcu::host::flash_bytes();
    EXPECT_TRUE(layout::decode_flash_log(flash + kLogOffset, flash + kLogOffset + kSectorSize, kSectorSize,
                                         image.data()));
    return image;
}

class BoardStorage : public FlashStorageTest {
protected:
    // Opens the image, as the first read after a boot does.
    void open_image()
    {
        uint8_t byte;
        storage->read_block(&byte, 0, 1);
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

// Lines in flash that hold `data` at offset 0.
uint32_t lines_in_flash(const uint8_t *data, uint32_t lines)
{
    const Image flash = decoded();
    uint32_t count = 0;
    for (uint32_t line = 0; line < lines; line++) {
        count += memcmp(&flash[line * 8], &data[line * 8], 8) == 0;
    }
    return count;
}

// Runs the board `ms` milliseconds, one at a time: at most `per_ms` more of the first
// `lines` lines of `data` reach flash each millisecond. The lines in flash at the end.
uint32_t watch_lines_arrive(const uint8_t *data, uint32_t lines, int ms, uint32_t per_ms)
{
    uint32_t in_flash = 0;
    for (int elapsed = 0; elapsed < ms; elapsed++) {
        test_board::scheduler().delay(1);
        const uint32_t now = lines_in_flash(data, lines);
        EXPECT_LE(now, in_flash + per_ms) << "at " << elapsed << " ms";
        in_flash = now;
    }
    return in_flash;
}

TEST_F(BoardStorage, OneBlockReachesFlashPerMillisecond)
{
    ASSERT_TRUE(test_board::run([&] {
        uint8_t data[800];
        for (size_t i = 0; i < sizeof(data); i++) {
            data[i] = uint8_t(i + 1);
        }
        // 100 writes of a line each: a line per millisecond, each its own block.
        for (uint16_t line = 0; line < 100; line++) {
            storage->write_block(uint16_t(line * 8), &data[line * 8], 8);
        }
        const uint64_t ops = mcu::host::flash_operations();
        storage->write_block(0, data, sizeof(data));  // the same bytes: nothing more to do
        EXPECT_EQ(watch_lines_arrive(data, 100, 120, 1), 100u);
        // Header and valid mark of 100 one-line blocks, and their data: four half-words
        // or, at every other block where it is word-aligned, two words.
        EXPECT_EQ(mcu::host::flash_operations() - ops, 100u * 2 + 50u * 4 + 50u * 2);

        // One write of 100 lines: blocks of eight lines, one per millisecond.
        for (uint8_t &b : data) {
            b = uint8_t(b ^ 0x5A);
        }
        storage->write_block(0, data, sizeof(data));
        EXPECT_EQ(watch_lines_arrive(data, 100, 14, 8), 100u);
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

// Which of a run's power cuts a test makes: every `step`th from `first`. Tests of one
// run, each with its share of the cuts, go side by side.
struct CutShare {
    uint64_t first = 0;
    uint64_t step = 1;
};

// Snapshot of flash before a run of writes, and the images a run may leave.
class PowerCut : public BoardStorage {
protected:
    // The flash that every run starts from.
    void take_snapshot() { snapshot.assign(mcu::host::flash_bytes(), mcu::host::flash_bytes() + 1024 * 1024); }
    void restore() { memcpy(mcu::host::flash_bytes(), snapshot.data(), snapshot.size()); }
    // Runs `run` once whole, then again with the power cut after each of its flash
    // operations in `share` in turn; after every cut the next boot's image must satisfy
    // `acceptable`. The number of operations of the whole run.
    uint64_t cut_everywhere(const std::function<void()> &run, const std::function<bool(const Image &)> &acceptable,
                            CutShare share = {})
    {
        const uint64_t total = run_from_snapshot(run, nullptr);
        EXPECT_TRUE(acceptable(decoded()));
        for (uint64_t cut = share.first; cut < total; cut += share.step) {
            run_from_snapshot(run, &cut);
            mcu::host::flash_restore_power();
            boot();
            Image after;
            const bool booted = test_board::run([&] {
                open_image();
                after = image();
            });
            if (!booted || !acceptable(after) || decoded() != after) {
                ADD_FAILURE() << "power cut after " << cut << " of " << total << " operations";
                break;
            }
        }
        return total;
    }
    // Boots on the snapshot and runs `run`, the power cut after `cut` flash operations
    // unless null; the number of operations.
    uint64_t run_from_snapshot(const std::function<void()> &run, const uint64_t *cut)
    {
        restore();
        boot();
        mcu::host::flash_reset_operations();
        if (cut != nullptr) {
            mcu::host::flash_cut_power_after(*cut);
        }
        EXPECT_TRUE(test_board::run(run));
        return mcu::host::flash_operations();
    }

    std::vector<uint8_t> snapshot;
};

// One write of a run: `bytes` at `offset`, over what `base` held there.
struct Write {
    uint16_t offset;
    std::vector<uint8_t> bytes;
};

// Every write either whole or not at all, and nothing else changed.
bool each_write_whole(const Image &base, const std::vector<Write> &writes, const Image &after)
{
    Image expected = base;
    for (const Write &w : writes) {
        const bool done = memcmp(&after[w.offset], w.bytes.data(), w.bytes.size()) == 0;
        const bool untouched = memcmp(&after[w.offset], &base[w.offset], w.bytes.size()) == 0;
        if (!done && !untouched) {
            return false;
        }
        if (done) {
            memcpy(&expected[w.offset], w.bytes.data(), w.bytes.size());
        }
    }
    return after == expected;
}

// The cuts of the long run below, shared among this many tests.
constexpr uint64_t kCutShares = 4;
class PowerCutShare : public PowerCut, public ::testing::WithParamInterface<uint64_t> {};

// Power is cut after every flash operation of a run of writes that crosses the switch
// to the other sector and the full-sector switch after it. The writes are whole lines
// and 4-byte values across two lines, some of them sharing a line. After the reboot
// every write must be in the image whole or not at all, never in part.
TEST_P(PowerCutShare, AtAnyFlashOperationEachWriteIsWholeOrAbsent)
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
    take_snapshot();
    const Image base = decoded();

    // The run: whole lines with new values, and values that straddle two lines; the
    // second of a pair shares the first's upper line.
    std::vector<Write> writes;
    for (uint16_t l = 100; l < 1900 && writes.size() < 60; l = uint16_t(l + 3 + rng() % 40)) {
        Write w{uint16_t(l * 8), std::vector<uint8_t>(8)};
        switch (writes.size() % 3) {
        case 1:
            w = Write{uint16_t(l * 8 + 6), std::vector<uint8_t>(4)};
            break;
        case 2:
            writes.push_back(Write{uint16_t(l * 8 + 6), std::vector<uint8_t>(4)});
            w = Write{uint16_t(l * 8 + 10), std::vector<uint8_t>(4)};
            break;
        }
        writes.push_back(w);
    }
    for (Write &w : writes) {
        for (size_t b = 0; b < w.bytes.size(); b++) {
            w.bytes[b] = uint8_t(base[w.offset + b] ^ (0x11 + b));
        }
    }
    const uint64_t total = cut_everywhere(
        [&] {
            open_image();
            for (const Write &w : writes) {
                storage->write_block(w.offset, w.bytes.data(), w.bytes.size());
            }
            test_board::scheduler().delay(200);
        },
        [&](const Image &after) { return each_write_whole(base, writes, after); }, CutShare{GetParam(), kCutShares});
    EXPECT_GT(total, 800u);  // the full-sector switch rewrote the image
}

INSTANTIATE_TEST_SUITE_P(EveryFourthCut, PowerCutShare, ::testing::Range<uint64_t>(0, kCutShares));

// Parameter records appended in a burst, as the parameter library writes them: the
// new end mark after the record, the value, then the header over the old end mark.
// Records of 5, 6 and 8 bytes make values and end marks straddle lines and join more
// lines than a flash block holds. After any cut the records read back are a prefix
// of those appended, each with its own value.
TEST_F(PowerCut, RecordsAppendedInABurstAreNeverReadInPart)
{
    constexpr uint32_t kEnd = 0x003FFFFF;
    constexpr uint8_t kTypes[] = {1, 2, 3};  // INT8, INT16, INT32
    struct Record {
        uint16_t key;
        uint8_t type;
        uint32_t value;
    };
    std::vector<Record> records;
    for (uint16_t key = 1; key <= 24; key++) {
        records.push_back(Record{key, kTypes[key % 3], 0x01020304u * key});
    }
    // An empty parameters area in flash to start from.
    ASSERT_TRUE(run_ms(10, [&] {
        const uint8_t area_header[4] = {'P', 'A', 6, 0};
        storage->write_block(0, area_header, 4);
        storage->write_block(4, &kEnd, 4);
    }));
    take_snapshot();
    auto append_all = [&] {
        uint16_t at = 4;
        for (const Record &r : records) {
            const uint16_t size = uint16_t(layout::value_size(r.type));
            const uint32_t header = uint32_t(r.key) | uint32_t(r.type) << 8;
            storage->write_block(uint16_t(at + 4 + size), &kEnd, 4);
            storage->write_block(uint16_t(at + 4), &r.value, size);
            storage->write_block(at, &header, 4);
            at = uint16_t(at + 4 + size);
        }
    };
    cut_everywhere(
        [&] {
            append_all();
            test_board::scheduler().delay(100);
        },
        [&](const Image &after) {
            bool ended = false;
            const std::vector<layout::Record> read = layout::param_records(layout::params_area(after.data()), &ended);
            if (!ended || read.size() > records.size()) {
                return false;
            }
            for (size_t i = 0; i < read.size(); i++) {
                uint32_t value = 0;
                memcpy(&value, read[i].value.data(), read[i].value.size());
                const uint32_t mask = read[i].value.size() == 4 ? ~0u : (1u << (8 * read[i].value.size())) - 1;
                if (read[i].key != records[i].key || read[i].type != records[i].type ||
                    value != (records[i].value & mask)) {
                    return false;
                }
            }
            return true;
        });
}

}  // namespace
