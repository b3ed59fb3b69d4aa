// Helpers for tests that boot the firmware: each boot runs in a fresh child process, as a
// reset re-executes the program, so every static object of the firmware starts as at
// power-up and the test process itself never runs firmware code.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace sim::board::testing {

inline int failed_parts()
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++) {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

// Runs `body` in a child process; true when it ran without a test failure (which the
// child prints).
inline bool in_fresh_process(const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int failed_before = failed_parts();
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(failed_parts() > failed_before ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder that is removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/raviri-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace sim::board::testing
