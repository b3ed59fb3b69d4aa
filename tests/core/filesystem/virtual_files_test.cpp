// The virtual directories through the file interface on the host board: routing by
// prefix and descriptor, the ROM files, the system files and the mission files with a
// fixture store.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/hal/storage.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/filesystem_mission.h"
#include "core/filesystem/filesystem_sys.h"
#include "core/filesystem/romfs.h"
#include "core/storage/storage_manager.h"
#include "tests/core/filesystem/card_board.h"

namespace {

using card_board::CardBoard;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Reads from the host's file system, not the board's, to get the expected bytes. A file that
// cannot be opened gives an empty string, which is why callers assert that the result is not
// empty.
std::string file_contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads from the current position to the end and leaves the descriptor open for the caller to
// close. The chunk size is a parameter so that tests can move the borders between reads.
std::string read_all(int fd, uint32_t chunk = 300)
{
    std::string out;
    std::vector<char> buf(chunk);
    int32_t n;
    while ((n = NV::FS().read(fd, buf.data(), chunk)) > 0) {
        out.append(buf.data(), size_t(n));
    }
    return out;
}

// Runs `body` on the booted host board in a fresh process.
void on_board(const std::function<void()> &body)
{
    // Declared before the board so that it is destroyed after it: the directory must outlast the
    // board that uses it.
    TempDir dir;
    CardBoard board(dir.path());
    // The process of its own keeps drivers, flash images and report functions installed by one
    // body from reaching the next test.
    EXPECT_TRUE(in_fresh_process([&] { ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) { body(); })); }));
}

TEST(VirtualFiles, RomFilesInflateAndPassTheirCheck)
{
    on_board([] {
        const std::string hwdef = file_contents(RAVIRI_SOURCE_DIR "/board/raviri_f405.hwdef");
        const std::string boot = file_contents(RAVIRI_BINARY_DIR "/core/filesystem/bootloader.bin");
        ASSERT_FALSE(hwdef.empty());
        ASSERT_FALSE(boot.empty());
        for (const auto &file : {std::make_pair("hwdef.dat", hwdef), std::make_pair("bootloader.bin", boot)}) {
            const std::string path = std::string("@ROMFS/") + file.first;
            SCOPED_TRACE(path);
            const int fd = NV::FS().open(path.c_str(), NV_O_RDONLY);
            // A descriptor is 256 times the backend's number plus a slot, so ROM files lie in 256
            // to 511.
            ASSERT_EQ(fd / 256, 1);
            // Must be larger than either file: the single read below has to return the whole
            // contents, and its count is compared with the file's size.
            char buf[10000];
            const int32_t n = NV::FS().read(fd, buf, sizeof(buf));  // the whole file, no more
            EXPECT_EQ(n, int32_t(file.second.size()));
            EXPECT_TRUE(std::string(buf, size_t(n)) == file.second);
            EXPECT_EQ(NV::FS().read(fd, buf, 10), 0);
            EXPECT_EQ(NV::FS().lseek(fd, 5, NV_SEEK_SET), 5);
            // A target before the start is refused, while one past the end, as in the next line,
            // is cut to the file's size.
            EXPECT_EQ(NV::FS().lseek(fd, -10, NV_SEEK_SET), -1);
            EXPECT_EQ(NV::FS().lseek(fd, 1 << 20, NV_SEEK_CUR), n);
            // Seeking from the end gives the size even for a large negative offset. The same
            // distance before the start would have failed with NV_SEEK_SET.
            EXPECT_EQ(NV::FS().lseek(fd, -(1 << 20), NV_SEEK_END), n);
            EXPECT_EQ(NV::FS().close(fd), 0);
            uint32_t crc = 0;
            // Takes a path, not a descriptor. The result has to agree with a separate CRC routine
            // here and with the check value stored beside the ROM file below.
            ASSERT_TRUE(NV::FS().crc32(path.c_str(), crc));
            EXPECT_EQ(crc, card_board::reference_crc32(file.second));
            uint32_t size = 0, check = 0;
            ASSERT_NE(NV_ROMFS::find_file(file.first, size, check), nullptr);
            EXPECT_EQ(check, crc);
            NV_Stat st;
            ASSERT_EQ(NV::FS().stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.size, file.second.size());
            // The caller owns the returned object and must delete it.
            FileData *whole = NV::FS().load_file(path.c_str());
            ASSERT_NE(whole, nullptr);
            EXPECT_EQ(whole->length, file.second.size());
            EXPECT_EQ(memcmp(whole->data, file.second.data(), whole->length), 0);
            delete whole;
        }
        // Cleared so that the code checked below comes from this open and not from an earlier
        // call.
        errno = 0;
        EXPECT_EQ(NV::FS().open("@ROMFS/defaults.parm", NV_O_RDONLY), -1);
        EXPECT_EQ(errno, NV_ENOENT);
        // The file exists, so the refusal comes from the write mode: NV_EROFS, not NV_ENOENT.
        EXPECT_EQ(NV::FS().open("@ROMFS/hwdef.dat", NV_O_WRONLY), -1);
        EXPECT_EQ(errno, NV_EROFS);
        EXPECT_EQ(NV::FS().unlink("@ROMFS/hwdef.dat"), -1);
        EXPECT_EQ(errno, NV_EROFS);
        // The path is not normalised; ".." is just part of a name that matches no file.
        EXPECT_EQ(NV::FS().open("@ROMFS/../hwdef.dat", NV_O_RDONLY), -1);
        // Four files at once.
        int fds[4];
        // These take up every ROM slot, although they name the same file: each open needs a slot
        // of its own, and the fifth fails with NV_ENFILE.
        for (int &fd : fds) {
            fd = NV::FS().open("@ROMFS/hwdef.dat", NV_O_RDONLY);
            EXPECT_GE(fd, 256);
        }
        EXPECT_EQ(NV::FS().open("@ROMFS/hwdef.dat", NV_O_RDONLY), -1);
        EXPECT_EQ(errno, NV_ENFILE);
        for (int fd : fds) {
            NV::FS().close(fd);
        }
        // No file name begins with "/": the top of the tree lists nothing.
        NV_Filesystem::DirHandle *d = NV::FS().opendir("@ROMFS/");
        // Opening the directory succeeds, and the first readdir already reports the end. The
        // handle still has to be closed.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(NV::FS().readdir(d), nullptr);
        EXPECT_EQ(NV::FS().closedir(d), 0);
    });
}

// Damaged copies of a ROM file: flipped bits, cut streams, a wrong check value and
// noise. None may decompress.
TEST(VirtualFiles, DamagedRomFilesAreNotFound)
{
    on_board([] {
        uint32_t size = 0, check = 0;
        const uint8_t *data = NV_ROMFS::find_file("hwdef.dat", size, check);
        ASSERT_NE(data, nullptr);
        // These are the compressed bytes as stored, while the check value is the CRC of the
        // inflated contents, as the test above confirms.
        const std::vector<uint8_t> good(data, data + size);
        // Wraps the bytes in a ROM entry and tells whether decompress returned a buffer. The
        // buffer is released here, so repeated calls do not pile up memory; a failed call passes
        // null to free.
        const auto decompresses = [&](const std::vector<uint8_t> &bytes, uint32_t crc) {
            const NV_ROMFS::embedded_file f{"x", uint32_t(bytes.size()), crc, bytes.data()};
            uint32_t out_size = 0;
            const uint8_t *out = NV_ROMFS::decompress(f, out_size);
            NV_ROMFS::free(out);
            return out != nullptr;
        };
        EXPECT_TRUE(decompresses(good, check));
        // The stream is intact here, so only the comparison with the check value can reject it.
        EXPECT_FALSE(decompresses(good, check ^ 1));
        // A fixed seed gives the same damage on each run, so the printed index is enough to find a
        // failing case again.
        std::mt19937 rng(5);
        for (int i = 0; i < 300; i++) {
            std::vector<uint8_t> bad = good;
            // Flips one bit and leaves the first ten and the last eight bytes alone. A stream of
            // 1000 bytes would be hit at offsets 10 to 991.
            bad[10 + rng() % (bad.size() - 18)] ^= uint8_t(1u << (rng() % 8));  // inside the blocks
            EXPECT_FALSE(decompresses(bad, check)) << i;
        }
        // Starts with a stream of no bytes at all and stops short of the full length, which would
        // decompress.
        for (size_t cut = 0; cut < good.size(); cut += 97) {
            EXPECT_FALSE(decompresses(std::vector<uint8_t>(good.begin(), good.begin() + cut), check));
        }
        std::vector<uint8_t> big_size = good;
        // The last byte is the highest of the size field, so 0x7F raises the claimed size to at
        // least 2130706432 bytes. It has to be refused without trusting that number.
        big_size[big_size.size() - 1] = 0x7F;  // a trailer claiming far more than memory holds
        EXPECT_FALSE(decompresses(big_size, check));
        for (uint32_t seed = 0; seed < 50; seed++) {
            // Lengths run from 200 to 1719 bytes. The noise continues the generator used for the
            // bit flips, so changing the number of flips changes the noise too.
            std::vector<uint8_t> noise(200 + seed * 31);
            for (auto &b : noise) {
                b = uint8_t(rng());
            }
            EXPECT_FALSE(decompresses(noise, check));
        }
    });
}

// The storage image as the board's storage driver keeps it in RAM.
class RamStorage final : public NV_HAL::Storage {
public:
    void init() override {}
    // There is no range check here or in write_block: loc + n must stay within HAL_STORAGE_SIZE.
    void read_block(void *dst, uint16_t loc, size_t n) override { memcpy(dst, image + loc, n); }
    void write_block(uint16_t loc, const void *src, size_t n) override { memcpy(image + loc, src, n); }
    // Hands out the live array, not a copy, so whoever holds the pointer sees later writes and
    // could change the image through it.
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = image;
        size = sizeof(image);
        return true;
    }
    uint8_t image[NV_HAL::HAL_STORAGE_SIZE] = {};
};

TEST(VirtualFiles, SystemFilesAreGeneratedAtOpen)
{
    on_board([] {
        // Static because the HAL keeps a pointer to it, so it must not end with a scope.
        static RamStorage storage;
        for (size_t i = 0; i < sizeof(storage.image); i++) {
            storage.image[i] = uint8_t(i * 3);
        }
        NV_HAL::get_HAL_mutable().storage = &storage;
        // Erased flash of 1 MiB. It is static since the system files are given its address and
        // read it in place.
        static std::vector<uint8_t> flash(1048576, 0xFF);
        NV_Filesystem_Sys::set_flash_image(flash.data(), uint32_t(flash.size()));
        // Static so that the report function below can reach it without capturing anything. It
        // counts how often the text is made.
        static int generated = 0;
        NV_Filesystem_Sys::set_report(NV_Filesystem_Sys::Report::THREADS, [](ExpandingString &text) {
            text.printf("ThreadsV2\nrun %d\n", ++generated);
        });

        int fd = NV::FS().open("@SYS/threads.txt", NV_O_RDONLY);
        ASSERT_EQ(fd / 256, 3);
        // The text has 16 bytes, so pieces of 5 give reads of 5, 5, 5 and 1.
        EXPECT_EQ(read_all(fd, 5), "ThreadsV2\nrun 1\n");
        EXPECT_EQ(NV::FS().lseek(fd, 3, NV_SEEK_SET), 3);
        // 3 + 100 would be 103, which is cut to the text's length of 16.
        EXPECT_EQ(NV::FS().lseek(fd, 100, NV_SEEK_CUR), 16);
        // Unlike the ROM files, system files refuse to seek from the end.
        EXPECT_EQ(NV::FS().lseek(fd, 0, NV_SEEK_END), -1);
        NV::FS().close(fd);
        fd = NV::FS().open("@SYS/threads.txt", NV_O_RDONLY);
        EXPECT_EQ(read_all(fd), "ThreadsV2\nrun 2\n");  // generated again
        NV::FS().close(fd);

        // In place: the storage image and the flash, except the signing key (zeros)
        // and the flash sectors that hold the image (erased), whatever the read size.
        const uint16_t secret = StorageManager::keys_secret_image_offset();
        std::string expected(reinterpret_cast<char *>(storage.image), sizeof(storage.image));
        // Replaces the key with as many zeros, so the offsets of everything after it stay the
        // same.
        expected.replace(secret, StorageManager::KEYS_SECRET_SIZE, StorageManager::KEYS_SECRET_SIZE, '\0');
        // Small and odd sizes make reads begin and end at many places, so the key must also be
        // blanked where a read overlaps just part of it.
        for (uint32_t chunk : {4096u, 239u, 7u}) {
            fd = NV::FS().open("@SYS/storage.bin", NV_O_RDONLY);
            EXPECT_TRUE(read_all(fd, chunk) == expected) << chunk;
            NV::FS().close(fd);
        }
        // The key is blanked in the reader's buffer. Blanking it in the image would destroy the
        // key the board uses.
        EXPECT_EQ(storage.image[secret], uint8_t(secret * 3));  // the image itself is untouched
        for (uint32_t i = 16384; i < 49152; i++) {
            // Marks the bytes 16384 to 49151. The rest of the flash is 0xFF, so a single 0x5A in
            // what is read means that a hidden byte came through.
            flash[i] = 0x5A;
        }
        // The last two arguments are the start and the length of the hidden range: 16384 + 32768 =
        // 49152, the end of the marked bytes.
        NV_Filesystem_Sys::set_flash_image(flash.data(), uint32_t(flash.size()), 16384, 32768);
        fd = NV::FS().open("@SYS/flash.bin", NV_O_RDONLY);
        // 239 does not divide 16384: the read that starts at 16252 begins before the hidden range
        // and ends inside it, so one read mixes real and erased bytes.
        const std::string flash_read = read_all(fd, 239);
        NV::FS().close(fd);
        // Hidden bytes are replaced, not skipped, so offsets in the file still match offsets in
        // the flash.
        EXPECT_EQ(flash_read.size(), flash.size());
        EXPECT_EQ(flash_read.find('\x5A'), std::string::npos);
        fd = NV::FS().open("@SYS/flash.bin", NV_O_RDONLY);
        EXPECT_EQ(NV::FS().lseek(fd, 2000000, NV_SEEK_SET), 1048576);
        EXPECT_EQ(NV::FS().lseek(fd, -16, NV_SEEK_CUR), 1048576 - 16);
        char tail[32];
        // Only 16 bytes are left before the end, so a request for 32 comes back short.
        EXPECT_EQ(NV::FS().read(fd, tail, sizeof(tail)), 16);
        NV::FS().close(fd);
        EXPECT_EQ(flash[0], 0xFF);

        // Empty reports cannot be opened.
        for (const char *empty : {"@SYS/tasks.txt", "@SYS/crash_dump.bin", "@SYS/can1_stats.txt", "@SYS/nope.txt",
                                  "@SYS/../threads.txt"}) {
            // Cleared on each round, since an NV_ENOENT left by the previous name would hide a
            // missing one.
            errno = 0;
            EXPECT_EQ(NV::FS().open(empty, NV_O_RDONLY), -1) << empty;
            EXPECT_EQ(errno, NV_ENOENT) << empty;
        }
        // This file has a report and opens for reading, so the refusal is due to the mode.
        EXPECT_EQ(NV::FS().open("@SYS/threads.txt", NV_O_RDWR), -1);
        EXPECT_EQ(errno, NV_EROFS);

        NV_Stat st;
        EXPECT_EQ(NV::FS().stat("@SYS/storage.bin", &st), 0);
        EXPECT_EQ(st.size, 15360u);
        EXPECT_EQ(NV::FS().stat("@SYS//flash.bin", &st), 0);  // a leading "/" is skipped
        // Reading the same file gave 1048576 bytes, so the size from stat must not be used as its
        // length.
        EXPECT_EQ(st.size, 100000u);
        // A path with nothing after the prefix is an invalid argument, while an unknown name is a
        // missing file.
        EXPECT_EQ(NV::FS().stat("@SYS/", &st), -1);
        EXPECT_EQ(errno, NV_EINVAL);
        EXPECT_EQ(NV::FS().stat("@SYS/x", &st), -1);
        EXPECT_EQ(errno, NV_ENOENT);

        for (const char *dir : {"@SYS", "@SYS/"}) {
            NV_Filesystem::DirHandle *d = NV::FS().opendir(dir);
            ASSERT_NE(d, nullptr);
            std::vector<std::string> names;
            for (NV_Dirent *e; (e = NV::FS().readdir(d)) != nullptr;) {
                // Copies the name, so the list does not depend on the entry after the directory is
                // closed.
                names.push_back(e->d_name);
            }
            NV::FS().closedir(d);
            // The listing has a fixed order and also names files with empty reports, such as
            // tasks.txt, which cannot be opened.
            EXPECT_EQ(names, (std::vector<std::string>{"threads.txt", "tasks.txt", "dma.txt", "memory.txt",
                                                       "uarts.txt", "timers.txt", "can_log.txt", "can0_stats.txt",
                                                       "can1_stats.txt", "crash_dump.bin", "storage.bin",
                                                       "flash.bin"}));
        }
        EXPECT_EQ(NV::FS().opendir("@SYS/sub"), nullptr);
        // The result is the position in the listing above, counted from 0. Names match by exact
        // case, and an unknown one gives -1.
        EXPECT_EQ(NV_Filesystem_Sys::file_in_sysfs("storage.bin"), 10);
        EXPECT_EQ(NV_Filesystem_Sys::file_in_sysfs("STORAGE.BIN"), -1);
    });
}

TEST(VirtualFiles, DescriptorsCarryTheirBackend)
{
    on_board([] {
        char c;
        // 1536 / 256 is 6, a backend number that nothing answers to; a negative descriptor fails
        // in the same way.
        EXPECT_EQ(NV::FS().read(1536, &c, 1), -1);
        EXPECT_EQ(NV::FS().read(-5, &c, 1), -1);
        EXPECT_EQ(NV::FS().close(256 + 3), -1);  // a free ROM slot
        EXPECT_EQ(errno, NV_EBADF);
        EXPECT_EQ(NV::FS().opendir("@NOPE/"), nullptr);  // the card, which is not mounted
        // A null handle is accepted: readdir treats it as the end of a listing, and closedir
        // reports failure.
        EXPECT_EQ(NV::FS().readdir(nullptr), nullptr);
        EXPECT_EQ(NV::FS().closedir(nullptr), -1);
    });
}

}  // namespace
