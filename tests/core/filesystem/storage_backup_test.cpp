// Backups of the storage image on the SD card: the rotating index, the copies, and a
// missing card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/common/storage_backup.h"
#include "core/storage/storage_manager.h"
#include "core/filesystem/filesystem.h"
#include "tests/core/filesystem/card_board.h"

namespace {

using card_board::shell;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Reads through the board's own file interface, in pieces of up to 512 bytes. A file that cannot
// be opened gives "<missing>", so it differs from an empty file, which gives "". A failed read
// ends the loop just as the end of the file does.
std::string read_file(const char *path)
{
    const int fd = NV::FS().open(path, NV_O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    std::string out;
    char buf[512];
    int32_t n;
    while ((n = NV::FS().read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, size_t(n));
    }
    NV::FS().close(fd);
    return out;
}

TEST(StorageBackup, CopiesRotateThroughAHundredSlots)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat, fsck.fat and mtools are needed";
    }
    TempDir dir;
    card_board::CardBoard board(dir.path());
    ASSERT_TRUE(board.format_with_host_tools());
    std::vector<uint8_t> image(15360);
    for (size_t i = 0; i < image.size(); i++) {
        // Mixing in the high byte makes each 256-byte block differ from the others: byte 0 is 0
        // and byte 256 is 1. A block copied to the wrong place therefore shows up in the
        // comparison.
        image[i] = uint8_t(i ^ (i >> 8));
    }
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            // The first backup mounts the card itself.
            storage_backup_to_sdcard(image.data(), image.size());
            EXPECT_EQ(read_file("/NVX/STRG_BAK/last_storage_bak"), "0\r\n");
            // All of it but the signing key, which the copy holds as zeros.
            std::string expected(image.begin(), image.end());
            expected.replace(StorageManager::keys_secret_image_offset(), StorageManager::KEYS_SECRET_SIZE,
                             StorageManager::KEYS_SECRET_SIZE, '\0');
            // Compared inside EXPECT_TRUE, so a mismatch does not print 15360 binary bytes.
            EXPECT_TRUE(read_file("/NVX/STRG_BAK/STRG0.bak") == expected);
            storage_backup_to_sdcard(image.data(), image.size());
            EXPECT_EQ(read_file("/NVX/STRG_BAK/last_storage_bak"), "1\r\n");

            // After 99 comes 0 again.
            const int fd = NV::FS().open("/NVX/STRG_BAK/last_storage_bak", NV_O_WRONLY | NV_O_TRUNC);
            // Writing the index by hand reaches the wrap without 98 more backups. The text has the
            // form the backup itself writes, a number and CR LF.
            NV::FS().write(fd, "99\r\n", 4);
            NV::FS().close(fd);
            // This byte was 0 in the first backup, and STRG0.bak still exists from then. Finding
            // 0xEE there proves that the old copy is overwritten.
            image[0] = 0xEE;
            storage_backup_to_sdcard(image.data(), image.size());
            EXPECT_EQ(read_file("/NVX/STRG_BAK/last_storage_bak"), "0\r\n");
            EXPECT_EQ(uint8_t(read_file("/NVX/STRG_BAK/STRG0.bak")[0]), 0xEE);
            // An index file that holds no number starts again from 0 as well.
            NV::FS().unlink("/NVX/STRG_BAK/last_storage_bak");
            // The new file has length zero. The last index was 0, so a backup that still knew it
            // would go on to 1; reading "0" afterwards shows the restart.
            const int empty = NV::FS().open("/NVX/STRG_BAK/last_storage_bak", NV_O_WRONLY | NV_O_CREAT);
            NV::FS().close(empty);
            storage_backup_to_sdcard(image.data(), image.size());
            EXPECT_EQ(read_file("/NVX/STRG_BAK/last_storage_bak"), "0\r\n");
            // The mount ends here, before the host tools look at the same image from outside.
            NV::FS().unmount();
        }));
    }));
    // With -n fsck.fat only checks and changes nothing; status 0 means it found no errors in the
    // file system.
    EXPECT_EQ(shell("fsck.fat -n " + board.image()).status, 0);
    const card_board::Shell listing = shell("mdir -b -i " + board.image() + " ::/NVX/STRG_BAK");
    // Four backups used just two slots: the second went to slot 1, the other three to slot 0.
    EXPECT_NE(listing.output.find("STRG0.bak"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("STRG1.bak"), std::string::npos) << listing.output;
}

TEST(StorageBackup, NoCardIsSilent)
{
    TempDir dir;
    card_board::CardBoard board(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &card) {
            // The card goes before the first backup, so the mount that the backup attempts has
            // nothing to find.
            card.remove();
            const uint64_t start = kernel::now_us();
            const uint8_t image[16] = {};
            storage_backup_to_sdcard(image, sizeof(image));
            const uint64_t took = kernel::now_us() - start;
            EXPECT_GE(took, 1000000u);  // it tried for a second
            // The upper bound shows that the attempt gives up instead of holding its caller for
            // good.
            EXPECT_LT(took, 5000000u);
            NV_Stat st;
            EXPECT_EQ(NV::FS().stat("/NVX/STRG_BAK", &st), -1);
        }));
    }));
}

}  // namespace
