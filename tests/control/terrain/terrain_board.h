// The terrain tests on the host board without a card: each body runs in a fresh process
// in the vehicle's setup of a freshly booted board, on the main thread with the board
// threads running.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "tests/board/chibios/board_boot_support.h"
#include "tests/control/terrain/terrain_fixture.h"
#include "tests/sim/board/fresh_process.h"

namespace terrain_test {

inline void on_board(const std::function<void()> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process(
        [&] { EXPECT_TRUE(board_test::run_in_setup(dir.path(), body, 900ULL * 1000000ULL)); }));
}

inline void on_bench(const Location &where, const std::function<void(Bench &)> &body)
{
    on_board([&] {
        Bench bench(where);
        body(bench);
    });
}

}  // namespace terrain_test
