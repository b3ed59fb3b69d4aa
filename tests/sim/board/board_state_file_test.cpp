/*
 * Checks that a board's flash and retained registers are kept in a file inside a given folder and
 * survive from one open to the next. The tests that store something work in a temporary folder and
 * reach flash and registers through the opened BoardStateFile. Two byte helpers go around that
 * object to the raw file, so that a test can plant bad content and show that a refusal left it
 * unchanged.
 */
#include "sim/board/board_state_file.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/mcu/flash_geometry.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using sim::board::BoardStateFile;
using sim::board::testing::TempDir;

std::vector<char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening for output truncates the file, so a shorter case leaves no tail of the previous one. The
// temporary stream is destroyed at the end of the statement, which flushes and closes it before
// the caller opens the file again.
void write_file(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(BoardStateFile, ANewFileIsABoardJustPoweredOn)
{
    TempDir dir;
    BoardStateFile state;
    std::string error;
    ASSERT_TRUE(state.open(dir.path() + "/data", false, &error)) << error;
    EXPECT_EQ(state.flash_size(), 1024u * 1024u);
    // Erased bytes are counted and compared once, so a wrong flash image gives one failure instead
    // of up to a million.
    size_t erased = 0;
    for (size_t i = 0; i < state.flash_size(); i++) {
        erased += state.flash()[i] == 0xFF;
    }
    EXPECT_EQ(erased, state.flash_size());
    EXPECT_EQ(state.retained().reset_flags, mcu::kResetFlagPowerOn | mcu::kResetFlagPin);
    EXPECT_EQ(state.retained().backup[0], 0u);
    EXPECT_EQ(0, memcmp(state.retained().unique_id, BoardStateFile::kDefaultUniqueId, mcu::kUniqueIdLength));
}

TEST(BoardStateFile, KeepsFlashAndRegistersUntilWiped)
{
    TempDir dir;
    std::string error;
    {
        BoardStateFile state;
        ASSERT_TRUE(state.open(dir.path(), false, &error)) << error;
        state.retained().backup[19] = 0xCAFEF00D;
        state.retained().reset_flags = mcu::kResetFlagIndependentWatchdog;
        state.flash()[mcu::kFlashSize - 1] = 0x12;
    }
    // The first object is gone by now, so these values can only come from the file. No save call
    // was made in between.
    BoardStateFile state;
    ASSERT_TRUE(state.open(dir.path(), false, &error)) << error;
    EXPECT_EQ(state.retained().backup[19], 0xCAFEF00Du);
    EXPECT_EQ(state.retained().reset_flags, mcu::kResetFlagIndependentWatchdog);
    EXPECT_EQ(state.flash()[mcu::kFlashSize - 1], 0x12);

    ASSERT_TRUE(state.open(dir.path(), true, &error)) << error;
    EXPECT_EQ(state.retained().backup[19], 0u);
    EXPECT_EQ(state.flash()[mcu::kFlashSize - 1], 0xFF);
}

// A file that is not a state file of this version is refused and left untouched: it may
// be the user's data.
TEST(BoardStateFile, RefusesForeignFilesWithoutTouchingThem)
{
    TempDir dir;
    const std::string path = dir.path() + "/" + BoardStateFile::kFileName;
    std::string error;
    {
        BoardStateFile good;
        ASSERT_TRUE(good.open(dir.path(), false, &error));
    }
    const std::vector<char> original = read_file(path);
    std::mt19937 random(7);
    // As long as a real state file, so its size alone cannot give it away.
    std::vector<char> garbage(original.size());
    for (char &c : garbage) {
        c = char(random());
    }
    std::vector<char> other_version = original;
    other_version[8] = 2;
    const std::vector<std::vector<char>> cases = {
        garbage,
        other_version,
        std::vector<char>(original.begin(), original.begin() + 4096),
        std::vector<char>(),
    };
    for (const std::vector<char> &bytes : cases) {
        write_file(path, bytes);
        BoardStateFile state;
        EXPECT_FALSE(state.open(dir.path(), false, &error));
        EXPECT_NE(error.find("--wipe"), std::string::npos) << error;
        EXPECT_EQ(read_file(path), bytes);
    }
}

TEST(BoardStateFile, ReportsAFolderItCannotCreate)
{
    BoardStateFile state;
    std::string error;
    // The kernel does not let a process create folders under /proc, not even as root.
    EXPECT_FALSE(state.open("/proc/raviri/data", false, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
