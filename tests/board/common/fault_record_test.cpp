/*
 * Checks how a fault is written to the board's persistent record, first by calling
 * save_fault_watchdog directly and then through a real SIGSEGV. Each test creates its board
 * services object before the simulation in which the faulting thread runs. The direct tests
 * inspect the record in memory, while the signal test runs in a child process and matches the text
 * printed when the record is saved.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "board/common/fault_record.h"
#include "board/common/host/fault_signals.h"
#include "platform/kernel/host/simulation.h"
#include "tests/board/support/test_board_services.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using kernel::host::Simulation;
using kernel::testing::Threads;

// Records a fault from a thread named `name` at `priority`.
void fault_from_thread(const char *name, kernel::Priority priority, uint16_t line, uint8_t type, uint32_t address)
{
    // Each call builds and tears down its own simulation, so a test can record two faults in a
    // row. Only the record in the board services carries over between them.
    Simulation sim;
    Threads threads;
    threads.spawn(name, priority, [=] { save_fault_watchdog(line, type, address, 0x08001235); });
    sim.run_for(10);
}

TEST(FaultRecord, NothingIsRecordedWithoutTheWatchdogOption)
{
    TestBoardServices board;
    board.watchdog = false;
    fault_from_thread("rcin", 177, FAULT_LINE_HARD, EXCEPTION_HARD_FAULT, 0x40);
    EXPECT_EQ(board.record.fault_kind, 0);
    EXPECT_EQ(board.saves, 0);
}

TEST(FaultRecord, TheFirstFaultIsKeptAndEveryFaultIsSaved)
{
    TestBoardServices board;
    fault_from_thread("rcin", 177, FAULT_LINE_HARD, EXCEPTION_HARD_FAULT, 0x40);
    fault_from_thread("timer", 181, FAULT_LINE_MEMORY, EXCEPTION_MEMORY_FAULT, 0x80);
    const PersistentData &pd = board.record;
    EXPECT_EQ(pd.fault_line, FAULT_LINE_HARD);
    EXPECT_EQ(pd.fault_kind, EXCEPTION_HARD_FAULT);
    EXPECT_EQ(pd.fault_address, 0x40u);
    EXPECT_EQ(pd.fault_lr, 0x08001235u);
    EXPECT_EQ(pd.fault_prio, 177);
    EXPECT_EQ(memcmp(pd.fault_thread, "rcin", 4), 0);
    EXPECT_EQ(board.saves, 2);
}

TEST(FaultRecord, AThreadNameRecordedEarlierStays)
{
    TestBoardServices board;
    // Only the name is filled in beforehand and the fault kind is still zero, so this counts as
    // the first fault: its kind is stored while the four name bytes keep their value.
    memcpy(board.record.fault_thread, "IMU0", 4);
    fault_from_thread("monitor", 183, FAULT_LINE_USAGE, EXCEPTION_USAGE_FAULT, 0);
    EXPECT_EQ(board.record.fault_kind, EXCEPTION_USAGE_FAULT);
    EXPECT_EQ(memcmp(board.record.fault_thread, "IMU0", 4), 0);
}

// Prints the fault fields when the record is saved: the death test reads them.
class PrintingBoardServices final : public NV_HAL::BoardServices {
public:
    PrintingBoardServices() { NV_HAL::set_board_services(this); }
    bool in_main_thread() override { return false; }
    PersistentData &persistent_data() override { return record; }
    bool watchdog_enabled() override { return true; }
    void save_persistent_data() override
    {
        fprintf(stderr, "line %u kind %u address 0x%x prio %u thread %.4s\n", record.fault_line, record.fault_kind,
                unsigned(record.fault_address), record.fault_prio, record.fault_thread);
    }
    void delay(uint16_t) override {}

private:
    PersistentData record{};
};

TEST(FaultSignalHookDeathTest, AnInvalidAccessIsRecordedAsAMemoryFault)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters when threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must still die by SIGSEGV after the record is saved, so the hook may not swallow
    // the signal.
    EXPECT_EXIT(
        {
            PrintingBoardServices board;
            install_fault_signal_hook();
            Simulation sim;
            Threads threads;
            threads.spawn("gps", 60, [] {
                // the address goes through a volatile so the compiler cannot see the fault coming
                volatile uintptr_t address = 0x10;
                *reinterpret_cast<volatile int *>(address) = 1;
            });
            sim.run_for(10);
        },
        ::testing::KilledBySignal(SIGSEGV), "line 227 kind 4 address 0x10 prio 60 thread gps");
}

}  // namespace
