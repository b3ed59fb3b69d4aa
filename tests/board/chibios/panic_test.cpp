/*
 * Checks what the raw console hook receives from a panic and from ordinary console output. Both
 * tests install a recorder that stamps each write with simulated time, and remove it at the end
 * because the hook and the record are global.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/raw_console.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "platform/kernel/host/simulation.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;
using kernel::host::Simulation;
using kernel::testing::Threads;

// The raw console: every write with its simulated time.
std::vector<std::string> console;

void record_console(const uint8_t *data, size_t length)
{
    console.push_back(std::to_string(kernel::now_us()) + " " +
                      std::string(reinterpret_cast<const char *>(data), length));
}

TEST(Panic, RaisesTheInternalErrorAndRepeatsTheMessage)
{
    console.clear();
    set_raw_console_writer(record_console);
    Simulation sim;
    Threads threads;
    threads.spawn("main", 180, [] {
        kernel::sleep(3000);
        NV_HAL::panic("PANIC: %s %d\n", "bad thing", 7);
    });
    sim.run_for(1'200'000);
    // The first repeat comes 10 ms after the message and later ones 500 ms apart: 3000, 13000,
    // 513000, 1013000. The next would be at 1,513,000, beyond the 1.2 s run.
    EXPECT_THAT(console, ElementsAre("3000 PANIC: bad thing 7\n", "13000 PANIC: bad thing 7\n",
                                     "513000 PANIC: bad thing 7\n", "1013000 PANIC: bad thing 7\n"));
    EXPECT_TRUE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::panic));
    set_raw_console_writer(nullptr);
}

TEST(RawConsole, ConsolePrintfGoesThroughTheHook)
{
    console.clear();
    set_raw_console_writer(record_console);
    console_printf("boot %u%%\n", 42u);
    EXPECT_THAT(console, ElementsAre("0 boot 42%\n"));
    set_raw_console_writer(nullptr);
    // With no writer installed, the text is discarded and the record keeps its one entry.
    console_printf("dropped\n");
    EXPECT_EQ(console.size(), 1u);
}

}  // namespace
