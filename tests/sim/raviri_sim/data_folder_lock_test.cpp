// The data folder's lock: one holder at a time, named to whoever is refused, and kept by
// the program a board reset executes anew.
#include "sim/raviri_sim/data_folder_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/sim/board/fresh_process.h"

namespace {

using raviri_sim::DataFolderLock;
using sim::board::testing::TempDir;

// Set in the program the test executes anew: the folder whose lock it was handed.
constexpr const char *kFolderVariable = "RAVIRI_TEST_LOCKED_FOLDER";

TEST(DataFolderLock, OneHolderAtATime)
{
    TempDir dir;
    const std::string folder = dir.path() + "/data";
    std::string error;
    {
        DataFolderLock first;
        ASSERT_TRUE(first.acquire(folder, &error)) << error;
        DataFolderLock second;
        EXPECT_FALSE(second.acquire(folder, &error));
        EXPECT_NE(error.find("the data folder " + folder + " is in use by another raviri-sim (process " +
                             std::to_string(getpid()) + ")"),
                  std::string::npos)
            << error;
    }
    DataFolderLock after;
    EXPECT_TRUE(after.acquire(folder, &error)) << "released with its holder: " << error;
}

// The program executed anew keeps the lock it was handed; a new holder is still refused.
TEST(DataFolderLock, KeptAcrossExecution)
{
    const char *handed_folder = getenv(kFolderVariable);
    if (handed_folder != nullptr) {
        std::string error;
        DataFolderLock kept;
        DataFolderLock other;
        const bool ok = kept.acquire(handed_folder, &error) && !other.acquire(handed_folder, &error);
        _exit(ok ? 0 : 3);
    }
    TempDir dir;
    const std::string folder = dir.path() + "/data";
    const pid_t pid = fork();
    if (pid == 0) {
        std::string error;
        DataFolderLock lock;
        if (!lock.acquire(folder, &error)) {
            _exit(4);
        }
        lock.hand_over();
        setenv(kFolderVariable, folder.c_str(), 1);
        execl("/proc/self/exe", "data_folder_lock_test", "--gtest_filter=DataFolderLock.KeptAcrossExecution",
              static_cast<char *>(nullptr));
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
