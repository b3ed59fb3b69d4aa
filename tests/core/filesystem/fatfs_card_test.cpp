// The SD card through the file interface on the host board: the card on SPI3, the
// card driver, the disk hooks, the FAT volume and the backend, with the image checked
// afterwards by the host's own FAT tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board/common/sdcard.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/filesystem_fatfs.h"
#include "platform/fat/disk.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/filesystem/file_pieces.h"

namespace {

using card_board::CardBoard;
using card_board::on_other_thread;
using card_board::shell;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Status = NV_Filesystem_Backend::FormatStatus;

// Builds test data whose byte i is seed + i * 13 + i / 700, cut to 8 bits. The i * 13 part alone
// repeats every 256 bytes, which would make all 512-byte sectors alike; i / 700 shifts the
// sequence by one every 700 bytes, so repeated or swapped sectors can show up. Different seeds
// keep two files apart.
std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char(seed + i * 13 + i / 700);
    }
    return s;
}

// Writes the data in a single call and succeeds only if the full length was accepted and the close
// worked too. The default flags replace an existing file; callers pass others to test appending or
// plain creation.
bool write_file(const char *path, const std::string &data, int flags = NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC)
{
    const int fd = NV::FS().open(path, flags);
    if (fd < 0) {
        return false;
    }
    // A write of nothing is an error of its own; an empty file just needs the open.
    const bool ok = data.empty() || NV::FS().write(fd, data.data(), uint32_t(data.size())) == int32_t(data.size());
    // The close stands first so that it runs even after a short write; with ok first, the && would
    // skip it and leak a descriptor.
    return NV::FS().close(fd) == 0 && ok;
}

// Returns a marker text when the open fails, so a missing file is not mistaken for an empty one.
// The descriptor is passed on to read_and_close and must not be closed here.
std::string read_file(const char *path)
{
    const int fd = NV::FS().open(path, NV_O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    return file_pieces::read_and_close(fd, 777);
}

// Gives each test a freshly formatted card image in its own temporary folder. The test bodies nest
// in_fresh_process around board.run, because the firmware keeps global state that must start anew
// for each boot. Checks with host tools belong after the process has ended, when the firmware no
// longer writes to the image.
class FatfsCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat, fsck.fat and mtools are needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    // The image as the host's tools see it: no errors and no changes needed.
    void expect_clean_image()
    {
        // With -n fsck.fat only reports, so the check cannot repair the image it is judging.
        const card_board::Shell fsck = shell("fsck.fat -n " + board.image());
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }

    // Must stay declared before board, whose initialiser calls dir.path(); members are initialised
    // in declaration order.
    TempDir dir;
    CardBoard board{dir.path()};
};

// Takes one log file through the whole interface: create, patch in the middle, append, checksum.
// Each step builds on the contents left by the one before, and the host tools finally read the
// same bytes from the image.
TEST_F(FatfsCard, MountsAndServesFiles)
{
    const std::string log = pattern(10000, 'a');
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            // Mounts at once instead of waiting for the IO thread to do it.
            ASSERT_TRUE(NV::FS().retry_mount());
            EXPECT_NE(board_test::console.find("Successfully mounted SDCard (slowdown=0)\n"), std::string::npos);
            NV_Stat st;
            ASSERT_EQ(NV::FS().stat("/NVX", &st), 0);  // created at mount
            EXPECT_EQ(st.mode & NV_S_IFDIR, NV_S_IFDIR);
            EXPECT_EQ(NV::FS().stat("/", &st), 0);

            // Create, write, read back, seek.
            ASSERT_EQ(NV::FS().mkdir("/NVX/LOGS"), 0);
            ASSERT_TRUE(write_file("/NVX/LOGS/00000001.BIN", log));
            EXPECT_TRUE(read_file("/NVX/LOGS/00000001.BIN") == log);
            const int fd = NV::FS().open("/NVX/LOGS/00000001.BIN", NV_O_RDWR);
            ASSERT_GE(fd, 3);
            EXPECT_LT(fd, 256);  // the card is backend 0
            char buf[64];
            // Offset 5000 lies inside a sector (9 * 512 = 4608), so the read does not start on a
            // sector boundary.
            EXPECT_EQ(NV::FS().lseek(fd, 5000, NV_SEEK_SET), 5000);
            EXPECT_EQ(NV::FS().read(fd, buf, 10), 10);
            EXPECT_EQ(std::string(buf, 10), log.substr(5000, 10));
            // 10000 - 10 = 9990; the ten bytes written next end exactly at the old end, so the
            // file does not grow.
            EXPECT_EQ(NV::FS().lseek(fd, -10, NV_SEEK_END), 9990);
            EXPECT_EQ(NV::FS().write(fd, "0123456789", 10), 10);
            EXPECT_EQ(NV::FS().lseek(fd, -5, NV_SEEK_CUR), 9995);
            // 9995 - 20000 would lie before the start of the file, which is refused.
            EXPECT_EQ(NV::FS().lseek(fd, -20000, NV_SEEK_CUR), -1);
            EXPECT_EQ(NV::FS().close(fd), 0);
            std::string expect = log.substr(0, 9990) + "0123456789";
            EXPECT_TRUE(read_file("/NVX/LOGS/00000001.BIN") == expect);

            // Create-only keeps, append adds at the end, truncate empties.
            ASSERT_TRUE(write_file("/NVX/LOGS/00000001.BIN", "", NV_O_WRONLY | NV_O_CREAT));
            // With empty data write_file skips the write, so this shows that opening with the
            // create flag alone keeps the contents.
            EXPECT_TRUE(read_file("/NVX/LOGS/00000001.BIN") == expect);
            ASSERT_TRUE(write_file("/NVX/LOGS/00000001.BIN", "++", NV_O_WRONLY | NV_O_APPEND));
            EXPECT_TRUE(read_file("/NVX/LOGS/00000001.BIN") == expect + "++");
            ASSERT_TRUE(write_file("/NVX/t.txt", "x"));
            ASSERT_TRUE(write_file("/NVX/t.txt", "", NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC));
            ASSERT_EQ(NV::FS().stat("/NVX/t.txt", &st), 0);
            // The file held one byte before, so size 0 comes from the truncate flag.
            EXPECT_EQ(st.size, 0u);
            // FAT stores neither Unix permissions nor an owner, so the mode bits and uid cannot
            // come from the card.
            EXPECT_EQ(st.mode, 0777u | NV_S_IFREG);
            EXPECT_EQ(st.uid, 1000u);
            const int ro = NV::FS().open("/NVX/t.txt", NV_O_RDONLY);
            EXPECT_EQ(NV::FS().write(ro, "x", 1), -1);
            EXPECT_EQ(errno, NV_EACCES);
            // An open file cannot be renamed away.
            EXPECT_EQ(NV::FS().rename("/NVX/t.txt", "/NVX/renamed.txt"), -1);
            EXPECT_EQ(errno, NV_EBUSY);
            EXPECT_EQ(NV::FS().close(ro), 0);

            // Rename, list, remove.
            ASSERT_EQ(NV::FS().rename("/NVX/t.txt", "/NVX/renamed.txt"), 0);
            EXPECT_EQ(NV::FS().stat("/NVX/t.txt", &st), -1);
            EXPECT_EQ(errno, NV_ENOENT);
            NV_Filesystem::DirHandle *d = NV::FS().opendir("/NVX");
            ASSERT_NE(d, nullptr);
            std::set<std::string> names;
            for (NV_Dirent *e; (e = NV::FS().readdir(d)) != nullptr;) {
                names.insert(std::string(e->d_name) + (e->d_type == NV_DT_DIR ? "/" : ""));
            }
            // readdir returns null both at the end and on an error; errno 0 tells that the listing
            // was complete.
            EXPECT_EQ(errno, 0);
            EXPECT_EQ(NV::FS().closedir(d), 0);
            // The set makes the comparison independent of directory order, and it also shows that
            // no dot entries are returned.
            EXPECT_EQ(names, (std::set<std::string>{"LOGS/", "renamed.txt"}));
            EXPECT_EQ(NV::FS().unlink("/NVX/renamed.txt"), 0);
            EXPECT_EQ(NV::FS().unlink("/NVX/renamed.txt"), -1);
            EXPECT_EQ(NV::FS().unlink("/NVX/LOGS"), -1);  // not empty
            EXPECT_EQ(errno, NV_EACCES);

            // Checksums as the file transfer computes them.
            uint32_t crc = 0;
            ASSERT_TRUE(NV::FS().crc32("/NVX/LOGS/00000001.BIN", crc));
            // The reference starts at 0 and has no final inversion, unlike the common CRC-32. The
            // two plus signs were appended after expect was built.
            EXPECT_EQ(crc, card_board::reference_crc32(expect + "++"));
            EXPECT_FALSE(NV::FS().crc32("/NVX/none", crc));

            // The card has 131072 blocks of 512 bytes, 64 MiB; the limits leave room for the FAT
            // structures and the files written above.
            EXPECT_GT(NV::FS().disk_space("/"), 60LL * 1024 * 1024);
            EXPECT_GT(NV::FS().disk_free("/"), 59LL * 1024 * 1024);
            EXPECT_LT(NV::FS().disk_free("/"), NV::FS().disk_space("/"));
        }));
    }));
    expect_clean_image();
    const card_board::Shell dir_listing = shell("mdir -i " + board.image() + " ::/NVX/LOGS");
    // mdir prints the 8.3 name in columns, with a space in place of the dot.
    EXPECT_NE(dir_listing.output.find("00000001 BIN"), std::string::npos) << dir_listing.output;
    // The final dash sends the file to standard output. shell() merges the error output into it,
    // so a warning from mcopy would also break the comparison.
    const card_board::Shell copy = shell("mcopy -n -i " + board.image() + " ::/NVX/LOGS/00000001.BIN -");
    EXPECT_TRUE(copy.output == log.substr(0, 9990) + "0123456789++") << copy.output.size();
}

// Covers two limits of the interface: paths with dot, dot-dot or empty components are refused, and
// the table of open files has 13 slots.
TEST_F(FatfsCard, PathsStayOnTheCardAndTableIsBounded)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            ASSERT_TRUE(NV::FS().retry_mount());
            ASSERT_TRUE(write_file("/NVX/a.txt", "a"));
            for (const char *bad : {"..", "../a.txt", "/NVX/../NVX/a.txt", "NVX//a.txt", "/NVX/./a.txt", ""}) {
                SCOPED_TRACE(bad);
                // Reset for each path, so that EINVAL left by the previous one cannot satisfy the
                // check.
                errno = 0;
                EXPECT_EQ(NV::FS().open(bad, NV_O_RDONLY), -1);
                EXPECT_EQ(errno, NV_EINVAL);
                // The create flag must not get round the path check.
                EXPECT_EQ(NV::FS().open(bad, NV_O_WRONLY | NV_O_CREAT), -1);
            }
            NV_Stat st;
            EXPECT_EQ(NV::FS().stat("/NVX/../x", &st), -1);
            EXPECT_EQ(NV::FS().mkdir("/NVX/.."), -1);
            // Here the source is valid and only the target leaves the card, so rename has to check
            // both paths.
            EXPECT_EQ(NV::FS().rename("/NVX/a.txt", "../a.txt"), -1);
            EXPECT_EQ(NV::FS().opendir("/NVX/.."), nullptr);

            // 13 files at once: descriptors 3..15; the 14th finds no slot.
            std::vector<int> fds;
            for (int i = 0; i < 13; i++) {
                const std::string name = "/NVX/f" + std::to_string(i);
                fds.push_back(NV::FS().open(name.c_str(), NV_O_WRONLY | NV_O_CREAT));
                EXPECT_EQ(fds.back(), 3 + i);
            }
            EXPECT_EQ(NV::FS().open("/NVX/f13", NV_O_WRONLY | NV_O_CREAT), -1);
            EXPECT_EQ(errno, NV_ENFILE);
            // One writer per file.
            EXPECT_EQ(NV::FS().close(fds[0]), 0);
            // The close above freed a slot, without which this open would fail as the 14th did. f1
            // is still open for writing through fds[1], and a reader beside it is accepted.
            const int reader = NV::FS().open("/NVX/f1", NV_O_RDONLY);
            EXPECT_GE(reader, 0);
            // Starts at 1 because fds[0] is already closed.
            for (size_t i = 1; i < fds.size(); i++) {
                EXPECT_EQ(NV::FS().close(fds[i]), 0);
            }
            EXPECT_EQ(NV::FS().close(reader), 0);
            EXPECT_EQ(NV::FS().close(reader), -1);
            EXPECT_EQ(errno, NV_EBADF);
            // Descriptors start at 3, so 2 never belongs to a file on the card.
            EXPECT_EQ(NV::FS().read(2, &st, 1), -1);
            // 7 is a valid number whose slot is empty now; lseek reports EMFILE for it, while the
            // repeated close gave EBADF.
            EXPECT_EQ(NV::FS().lseek(7, 0, NV_SEEK_SET), -1);
            EXPECT_EQ(errno, NV_EMFILE);
        }));
    }));
    expect_clean_image();
}

// Pulls the card while one file is open for reading and one for writing. Both descriptors must
// survive the remount and carry on at their old offsets, 1000 and 1024.
TEST_F(FatfsCard, RemovedCardIsRemountedWithFilesAtTheirPositions)
{
    const std::string first = pattern(3000, 'k');
    const std::string second = pattern(2000, 'q');
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &card) {
            ASSERT_TRUE(NV::FS().retry_mount());
            ASSERT_TRUE(write_file("/NVX/read.bin", first));
            const int reader = NV::FS().open("/NVX/read.bin", NV_O_RDONLY);
            const int writer = NV::FS().open("/NVX/write.bin", NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
            ASSERT_GE(reader, 0);
            ASSERT_GE(writer, 0);
            char buf[1500];
            ASSERT_EQ(NV::FS().read(reader, buf, 1000), 1000);
            ASSERT_EQ(NV::FS().write(writer, first.data(), 1024), 1024);
            // Puts the first 1024 bytes and the file length on the card before it is pulled, so
            // the reopened file reaches the offset where writing resumes.
            ASSERT_EQ(NV::FS().fsync(writer), 0);

            card.remove();
            // The first access after the card went away fails; no remount is possible.
            EXPECT_EQ(NV::FS().write(writer, second.data(), 600), -1);
            EXPECT_EQ(errno, NV_EIO);
            NV_Stat st;
            EXPECT_EQ(NV::FS().stat("/NVX/read.bin", &st), -1);
            EXPECT_EQ(errno, NV_EIO);

            card.insert();
            // The next operation remounts and reopens both files where they were.
            EXPECT_EQ(NV::FS().write(writer, second.data(), 2000), 2000);
            EXPECT_EQ(NV::FS().read(reader, buf, 1500), 1500);
            // The reader had consumed 1000 bytes, so the next 1500 are bytes 1000 to 2499 of the
            // file.
            EXPECT_TRUE(std::string(buf, 1500) == first.substr(1000, 1500));
            EXPECT_EQ(NV::FS().close(writer), 0);
            EXPECT_EQ(NV::FS().close(reader), 0);
            // 1024 + 2000 bytes: the failed write of 600 left no data behind and did not move the
            // position.
            EXPECT_TRUE(read_file("/NVX/write.bin") == first.substr(0, 1024) + second);
        }));
    }));
    expect_clean_image();
}

// While the vehicle is armed, card access from the main thread fails but works from other threads.
// The test body itself runs on the main thread, hence the helper thread for the counterpart.
TEST_F(FatfsCard, MainThreadIsRefusedWhileArmed)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            ASSERT_TRUE(NV::FS().retry_mount());
            ASSERT_TRUE(write_file("/NVX/a.txt", "abc"));
            // Opened before arming, so the read refused below fails because of the armed state and
            // not for want of a descriptor.
            const int fd = NV::FS().open("/NVX/a.txt", NV_O_RDONLY);
            NV_HAL::get_HAL_mutable().util->set_soft_armed(true);
            char c;
            NV_Stat st;
            EXPECT_EQ(NV::FS().open("/NVX/a.txt", NV_O_RDONLY), -1);
            EXPECT_EQ(NV::FS().read(fd, &c, 1), -1);
            EXPECT_EQ(NV::FS().stat("/NVX/a.txt", &st), -1);
            EXPECT_EQ(NV::FS().opendir("/NVX"), nullptr);
            EXPECT_FALSE(NV::FS().retry_mount());
            EXPECT_FALSE(NV::FS().format());
            // A refused format must not leave a pending request that would erase the card later.
            EXPECT_EQ(NV::FS().get_format_status(), Status::NOT_STARTED);
            // Other threads carry on.
            on_other_thread([&] {
                EXPECT_EQ(NV::FS().read(fd, &c, 1), 1);
                // Still the first byte: the read refused on the main thread did not advance the
                // position. After disarming, the main thread gets the b that follows, as both
                // threads share the descriptor's offset.
                EXPECT_EQ(c, 'a');
                EXPECT_EQ(NV::FS().stat("/NVX/a.txt", &st), 0);
            });
            // The virtual files do not touch the card.
            const int rom = NV::FS().open("@ROMFS/hwdef.dat", NV_O_RDONLY);
            // Card descriptors stay below 256, so a value from 256 up shows that another backend
            // served the file.
            EXPECT_GE(rom, 256);
            NV::FS().close(rom);
            NV_HAL::get_HAL_mutable().util->set_soft_armed(false);
            EXPECT_EQ(NV::FS().read(fd, &c, 1), 1);
            EXPECT_EQ(c, 'b');
            NV::FS().close(fd);
        }));
    }));
}

// format() only places a request; the IO thread does the work and the caller follows the status.
// The test goes through one successful format and one on a card that rejects writes.
TEST_F(FatfsCard, FormatRunsOnTheIoThread)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &card) {
            ASSERT_TRUE(NV::FS().retry_mount());
            ASSERT_TRUE(write_file("/NVX/old.txt", "old"));
            ASSERT_TRUE(NV::FS().format());
            EXPECT_EQ(NV::FS().get_format_status(), Status::PENDING);
            // Waits for either end state, so a failed format is reported by the check below
            // instead of looping until the time limit. The delay lets the IO thread run.
            while (NV::FS().get_format_status() != Status::SUCCESS &&
                   NV::FS().get_format_status() != Status::FAILURE) {
                hal.scheduler->delay(10);
            }
            EXPECT_EQ(NV::FS().get_format_status(), Status::SUCCESS);
            NV_Stat st;
            // The old file is gone although /NVX exists again, so the volume really was recreated.
            EXPECT_EQ(NV::FS().stat("/NVX/old.txt", &st), -1);
            EXPECT_EQ(NV::FS().stat("/NVX", &st), 0);  // the card was restarted
            ASSERT_TRUE(write_file("/NVX/new.txt", "new"));

            // A card that cannot be written ends the format as failed.
            card.fail_writes_after(0);
            // Still returns true, since the write failure only appears once the IO thread carries
            // out the request.
            ASSERT_TRUE(NV::FS().format());
            // The status was SUCCESS from the first round. This loop relies on format() having set
            // it to PENDING before returning; otherwise it would end at once with the old result.
            while (NV::FS().get_format_status() == Status::PENDING ||
                   NV::FS().get_format_status() == Status::IN_PROGRESS) {
                hal.scheduler->delay(10);
            }
            EXPECT_EQ(NV::FS().get_format_status(), Status::FAILURE);
            // A negative count lifts the write failure again.
            card.fail_writes_after(-1);
            const auto &texts = card_board::gcs_texts();
            // The sender set up by CardBoard puts the severity in front of the text, hence the
            // leading 5. Two formats were started, one ended well and one failed.
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "5 Formatting SDCard"), 2);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "5 Format: OK"), 1);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "5 Format: Failed (1)"), 1);
        }));
    }));
}

// Calls the card driver and disk hooks directly, below the file system, in the order not started,
// card missing, running, stopped. The first checks must come before the IO thread mounts the card
// by itself.
TEST_F(FatfsCard, DiskHooksAndCardStart)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &card) {
            uint8_t block[512];
            uint32_t sectors = 0;
            EXPECT_EQ(fat::disk_read(0, block, 0, 1), fat::kDiskNotReady);
            EXPECT_EQ(fat::disk_status(0), fat::kDiskNotInitialised);
            // A missing card: three attempts, not running; a later retry starts over.
            card.remove();
            EXPECT_FALSE(sdcard_init());
            EXPECT_FALSE(sdcard_running());
            card.insert();
            EXPECT_TRUE(sdcard_retry());
            EXPECT_EQ(fat::disk_status(0), 0);
            // Only drive 0 exists. For drive 1 a read reports a parameter error, whereas
            // disk_status says not initialised.
            EXPECT_EQ(fat::disk_read(1, block, 0, 1), fat::kDiskParameterError);
            EXPECT_EQ(fat::disk_status(1), fat::kDiskNotInitialised);
            EXPECT_EQ(fat::disk_ioctl(0, 2, &sectors), fat::kDiskParameterError);
            // Sync needs no result buffer, so null is accepted here.
            EXPECT_EQ(fat::disk_ioctl(0, fat::kIoctlSync, nullptr), fat::kDiskOk);
            ASSERT_EQ(fat::disk_ioctl(0, fat::kIoctlSectorCount, &sectors), fat::kDiskOk);
            EXPECT_EQ(sectors, card_board::CARD_BLOCKS);
            ASSERT_EQ(fat::disk_read(0, block, 0, 1), fat::kDiskOk);
            // The bytes 0x55 0xAA end the boot sector of a FAT volume, which proves that real card
            // data arrived.
            EXPECT_EQ(block[510], 0x55);
            EXPECT_EQ(block[511], 0xAA);
            // Transient write errors are retried.
            const uint64_t written = card.blocks_written();
            card.fail_writes_after(0);
            // Writes the boot sector's bytes straight to sector 1000 without regard to the file
            // system, so this test does not finish with expect_clean_image.
            EXPECT_EQ(fat::disk_write(0, block, 1000, 1), fat::kDiskError);
            card.fail_writes_after(-1);
            EXPECT_EQ(fat::disk_write(0, block, 1000, 1), fat::kDiskOk);
            // Only the accepted write counts; the failed attempt before it added nothing.
            EXPECT_EQ(card.blocks_written(), written + 1);
            sdcard_stop();
            EXPECT_FALSE(sdcard_running());
            EXPECT_EQ(fat::disk_write(0, block, 1000, 1), fat::kDiskNotReady);
        }));
    }));
}

// Makes no mount call of its own: the IO thread has to bring the card up, leave it down while
// armed and bring it back after disarming.
TEST_F(FatfsCard, IoThreadMountsTheCardWhileDisarmed)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            // Long enough for one mount attempt by the IO thread.
            hal.scheduler->delay(3500);
            EXPECT_TRUE(sdcard_running());
            EXPECT_NE(board_test::console.find("Successfully mounted SDCard (slowdown=0)"), std::string::npos);
            NV_HAL::get_HAL_mutable().util->set_soft_armed(true);
            NV::FS().unmount();
            // Twice the time that sufficed for a mount, so a card that is still down was held back
            // by the armed state and not by too short a wait.
            hal.scheduler->delay(7000);
            EXPECT_FALSE(sdcard_running());  // not while armed
            NV_HAL::get_HAL_mutable().util->set_soft_armed(false);
            hal.scheduler->delay(3500);
            EXPECT_TRUE(sdcard_running());
        }));
    }));
}

// Covers the two static translations, which need neither a board nor a card: error number to name,
// and FAT result to error number.
TEST(FatfsErrors, StrerrorAndResultMapping)
{
    EXPECT_STREQ(NV_Filesystem_FATFS::strerror(5), "EIO");
    EXPECT_STREQ(NV_Filesystem_FATFS::strerror(1), "EPERM");
    EXPECT_STREQ(NV_Filesystem_FATFS::strerror(34), "ERANGE");
    EXPECT_STREQ(NV_Filesystem_FATFS::strerror(77), "EBADMSG");
    // Numbers without a name give null and not a placeholder text, so callers must check before
    // printing. The gaps are 0, 15 inside the range and 35 just past ERANGE.
    EXPECT_EQ(NV_Filesystem_FATFS::strerror(15), nullptr);
    EXPECT_EQ(NV_Filesystem_FATFS::strerror(0), nullptr);
    EXPECT_EQ(NV_Filesystem_FATFS::strerror(35), nullptr);
    // FR_NOT_ENABLED (12), a volume that is not mounted: ENODEV, not a full card.
    const int expected[] = {0, 5, 1, 16, 2, 2, 22, 13, 17, 22, 30, 6, 19, 6, 22, 16, 16, 12, 24, 22};
    // The index is the FAT result and the entry its error number, so result 1 gives 5, EIO.
    // Several results share a number, as 4 and 5 both give 2, so the mapping cannot be reversed.
    for (uint8_t r = 0; r < 20; r++) {
        EXPECT_EQ(NV_Filesystem_FATFS::fatfs_to_errno(fat::Result(r)), expected[r]) << int(r);
    }
    // 20 is the first value past the table; it falls back to 77, which strerror names EBADMSG.
    EXPECT_EQ(NV_Filesystem_FATFS::fatfs_to_errno(fat::Result(20)), 77);
}

}  // namespace
