/*
 * Runs the bootloader update against a flash held in memory and a board that serves the image and
 * records texts and delays. A fixture joins the two fakes to the updater, and tests switch on
 * faults through their public fields before calling flash_bootloader. Checks then cover the
 * result, the texts in order, the sectors erased and the bytes left in flash. After every test the
 * teardown also checks that the image was freed, announced delays were ended and the flash was
 * locked again.
 */
#include "board/chibios/bootloader_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/hal/flash.h"

namespace {

using ::testing::ElementsAre;
using ChibiOS::BootloaderUpdate;

// Address of the first sector; the fakes subtract it to turn a flash address into an index into
// `bytes`.
constexpr uint32_t BASE = 0x08000000;

// Flash of a few 16 KB sectors: erase to 0xFF, AND-only writes.
struct FakeFlash final : NV_HAL::Flash {
    // The contents start as 0x00, not erased: since writes can only clear bits, an image written
    // without an erase would stay zero and fail the comparison.
    explicit FakeFlash(uint32_t sectors) : bytes(sectors * SECTOR, 0x00), sectors(sectors) {}
    static constexpr uint32_t SECTOR = 16384;
    std::vector<uint8_t> bytes;
    uint32_t sectors;
    std::vector<uint32_t> erased;
    // Page whose erase fails; -1 matches no page.
    int failing_erase = -1;
    // Number of coming writes that fail, counted down by one per failure.
    uint32_t failing_writes = 0;
    uint32_t writes = 0;
    bool unlocked = false;

    uint32_t getpageaddr(uint32_t page) override { return BASE + page * SECTOR; }
    // Beyond the last sector the size is 0, so code that adds up sectors gets no more room there.
    uint32_t getpagesize(uint32_t page) override { return page < sectors ? SECTOR : 0; }
    uint32_t getnumpages() override { return sectors; }
    bool erasepage(uint32_t page) override
    {
        if (int(page) == failing_erase) {
            return false;
        }
        memset(&bytes[page * SECTOR], 0xFF, SECTOR);
        erased.push_back(page);
        return true;
    }
    bool write(uint32_t addr, const void *buf, uint32_t count) override
    {
        // Counted before the failure check, so `writes` is the number of attempts, and zero proves
        // that none was made.
        writes++;
        if (failing_writes > 0) {
            failing_writes--;
            return false;
        }
        const uint8_t *src = static_cast<const uint8_t *>(buf);
        for (uint32_t i = 0; i < count; i++) {
            // Programming flash can clear bits but not set them: 0xFF & 0x5A gives 0x5A, while
            // 0x00 & 0x5A stays 0x00.
            bytes[addr - BASE + i] &= src[i];
        }
        return true;
    }
    void keep_unlocked(bool set) override { unlocked = set; }
    bool ispageerased(uint32_t) override { return false; }
};

struct FakeBoard final : BootloaderUpdate::Board {
    explicit FakeBoard(FakeFlash &flash) : flash(flash) {}
    FakeFlash &flash;
    std::vector<uint8_t> image;
    bool has_image = true;
    // Images handed out and not yet freed; the teardown expects 0.
    int outstanding = 0;
    std::vector<std::string> texts;
    std::vector<uint32_t> delays;
    std::vector<uint32_t> announcements;
    int depth = 0;

    uint8_t *find_rom_file(const char *name, uint32_t &size) override
    {
        if (!has_image || strcmp(name, "bootloader.bin") != 0) {
            return nullptr;
        }
        outstanding++;
        size = uint32_t(image.size());
        // Exactly the image's bytes: a read past them is a fault the sanitizers can see.
        uint8_t *copy = new uint8_t[image.size()];
        memcpy(copy, image.data(), image.size());
        return copy;
    }
    void free_rom_file(uint8_t *data) override
    {
        outstanding--;
        delete[] data;
    }
    bool flash_matches(uint32_t address, const uint8_t *data, uint32_t length) override
    {
        return memcmp(&flash.bytes[address - BASE], data, length) == 0;
    }
    void expect_delay_ms(uint32_t ms) override
    {
        // A non-zero time opens an announced delay and zero closes it, so balanced calls bring
        // `depth` back to 0.
        depth += ms != 0 ? 1 : -1;
        if (ms != 0) {
            announcements.push_back(ms);
        }
    }
    void delay_ms(uint16_t ms) override { delays.push_back(ms); }
    void send_text(const char *text) override { texts.push_back(text); }
};

struct Bootloader : ::testing::Test {
    FakeFlash flash{4};
    FakeBoard board{flash};
    // Declared after the flash and the board because it is constructed from both, and members are
    // built in order of declaration.
    BootloaderUpdate update{board, flash};

    void SetUp() override
    {
        // 20001 = 16384 + 3617, so the image reaches into a second sector. It is also 625 * 32 +
        // 1, so the last 32-byte unit holds one image byte and is filled up to 20032.
        board.image.resize(20001);  // two sectors, and a partial last unit
        for (size_t i = 0; i < board.image.size(); i++) {
            board.image[i] = uint8_t(i * 7 + 1);
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(board.outstanding, 0) << "the decompressed image is freed on every path";
        EXPECT_EQ(board.depth, 0) << "every announced delay is ended";
        EXPECT_FALSE(flash.unlocked);
    }
};

TEST_F(Bootloader, WritesThenFindsItUpToDate)
{
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::DONE);
    EXPECT_THAT(board.texts, ElementsAre("Erasing\n", "Flashing bootloader.bin @08000000\n", "Flash OK\n"));
    EXPECT_THAT(flash.erased, ElementsAre(0u, 1u));
    EXPECT_EQ(0, memcmp(flash.bytes.data(), board.image.data(), board.image.size()));
    // The rest of the last 32-byte unit reads as erased flash.
    for (size_t i = board.image.size(); i < 20032; i++) {
        EXPECT_EQ(flash.bytes[i], 0xFF) << i;
    }
    EXPECT_EQ(board.announcements.front(), 11000u);

    board.texts.clear();
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::NO_CHANGE);
    EXPECT_THAT(board.texts, ElementsAre("Bootloader up-to-date\n"));
    // The list has not grown since the first update, so finding the same image erased nothing.
    EXPECT_THAT(flash.erased, ElementsAre(0u, 1u));
}

TEST_F(Bootloader, MissingImage)
{
    board.has_image = false;
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::NO_IMAGE);
    EXPECT_THAT(board.texts, ElementsAre("failed to find bootloader.bin\n"));
}

TEST_F(Bootloader, EraseFailure)
{
    // Sector 0 is erased and sector 1 fails, which must end the update before any write.
    flash.failing_erase = 1;
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::FAILED);
    EXPECT_THAT(board.texts, ElementsAre("Erasing\n", "Erase 1 failed\n"));
    EXPECT_EQ(flash.writes, 0u);
}

TEST_F(Bootloader, ImageLargerThanTheFlash)
{
    // 65537 bytes, one more than four sectors of 16384 hold.
    board.image.resize(4 * FakeFlash::SECTOR + 1);
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::FAILED);
    EXPECT_THAT(flash.erased, ElementsAre(0u, 1u, 2u, 3u));
    EXPECT_EQ(flash.writes, 0u);
}

TEST_F(Bootloader, WriteRetriesThenGivesUp)
{
    // Attempts 1 and 2 fail and the third succeeds, with a 100 ms delay after each failure.
    flash.failing_writes = 2;
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::DONE);
    EXPECT_THAT(board.texts, ElementsAre("Erasing\n", "Flashing bootloader.bin @08000000\n",
                                         "Flash failed! (attempt=1/10)\n", "Flash failed! (attempt=2/10)\n",
                                         "Flash OK\n"));
    EXPECT_THAT(board.delays, ElementsAre(100u, 100u));

    board.texts.clear();
    board.delays.clear();
    // Without this change the image would match the flash and the call would end with NO_CHANGE,
    // before any write could fail.
    board.image[0] ^= 0xFF;  // out of date again
    // More than the 10 attempts allowed, so none of them succeeds.
    flash.failing_writes = 100;
    EXPECT_EQ(update.flash_bootloader(), BootloaderUpdate::FAILED);
    // Two opening texts, ten failed attempts and the closing one. Index 11 is therefore the tenth
    // attempt.
    ASSERT_EQ(board.texts.size(), 2u + 10u + 1u);
    EXPECT_EQ(board.texts[11], "Flash failed! (attempt=10/10)\n");
    EXPECT_EQ(board.texts.back(), "Flash failed after 10 attempts\n");
    EXPECT_EQ(board.delays.size(), 10u);
}

}  // namespace
