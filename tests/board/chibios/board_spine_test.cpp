// The board from reset to the main loop on the host board: the board threads, the
// vehicle's setup and loop, the callback lists, the monitor, the watchdog and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/scheduler.h"
#include "board/chibios/semaphores.h"
#include "board/common/boot_command.h"
#include "board/common/watchdog.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/host/system_model.h"
#include "tests/board/chibios/board_boot_support.h"

namespace {

using board_test::BootedBoard;
using board_test::console;
using board_test::vehicle;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Sched = ChibiOS::Scheduler;
using Err = NV_InternalError::error_t;

// Run lengths, kernel times and differences between times are in microseconds, while
// hal.scheduler->delay and expect_delay_ms take milliseconds: delay(4) shows up as 4000.
constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;

// Returns the mask of errors raised so far. Tests copy it at chosen moments, since a later error
// adds its bit to the same mask.
uint32_t internal_errors()
{
    return NV::internalerror().internal_errors;
}

// Error values are single-bit masks, not bit numbers, so they are tested with & and no shift.
bool has_error(uint32_t mask, Err e)
{
    return (mask & uint32_t(e)) != 0;
}

// The state of the loop's thread at the start of a pass, taken before that pass boosts or ends a
// boost. A boost made in pass 1 therefore first shows in the record of pass 2.
struct PassRecord {
    uint64_t time;
    kernel::Priority priority;
    std::string name;
};

// Checks which threads exist after boot, with their priorities and stack sizes, then the timing of
// the first four passes of the main loop.
TEST(BoardBoot, BoardThreadsSetupAndMainLoop)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        // The hooks are lambdas without captures, so what they record has to live in statics.
        static std::vector<PassRecord> passes;
        vehicle.on_loop = [](uint32_t pass) {
            kernel::Thread *me = kernel::self();
            if (pass < 4) {
                passes.push_back({kernel::now_us(), kernel::running_priority(me), kernel::thread_name(me)});
            }
            // Pass 1 boosts, so pass 2 follows with no sleep at priority 182. Pass 2 ends the
            // boost, so the usual 50 us sleep and priority 180 are back for pass 3.
            if (pass == 1) {
                hal.scheduler->delay_microseconds_boost(0);
            }
            if (pass == 2) {
                hal.scheduler->boost_end();
            }
        };
        kernel::host::Config config;
        config.min_stack = 0;  // host stacks follow the working areas exactly
        BootedBoard board(dir.path(), config);
        // run_for gives true when the board is still up at the end of the time, and false when a
        // reset cut the run short.
        ASSERT_TRUE(board.boot->run_for(SECOND));

        EXPECT_EQ(vehicle.setup_priority, Sched::SETUP_PRIORITY);
        EXPECT_NE(vehicle.setup_thread_name, "Skelvar");

        std::map<std::string, std::pair<kernel::Priority, size_t>> threads;
        {
            // The lock is held for the whole walk, so the list of threads cannot change between
            // two steps. The block ends before the checks, which run without the lock.
            kernel::SysLock lock;
            for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
                // Keyed by name, so two threads with the same name would fill one entry and be
                // counted once.
                threads[kernel::thread_name(t)] = {kernel::base_priority(t), kernel::thread_stack(t).size};
            }
        }
        const size_t factor = config.stack_factor;
        for (const Sched::FixedThread &fixed : {Sched::MONITOR_THREAD, Sched::TIMER_THREAD, Sched::RCOUT_THREAD,
                                               Sched::RCIN_THREAD, Sched::IO_THREAD, Sched::STORAGE_THREAD}) {
            ASSERT_EQ(threads.count(fixed.name), 1u) << fixed.name;
            EXPECT_EQ(threads[fixed.name].first, fixed.priority) << fixed.name;
            // host stacks are whole pages
            const size_t stack = fixed.working_area * factor;
            // Rounds up to whole pages of 4096 bytes: 5000 gives 9095 / 4096 = 2 pages, or 8192,
            // and exactly 4096 stays 4096.
            EXPECT_EQ(threads[fixed.name].second, (stack + 4095) / 4096 * 4096) << fixed.name;
        }
        const std::map<std::string, kernel::Priority> expected = {
            {"monitor", 183}, {"timer", 181}, {"rcout", 181}, {"rcin", 177}, {"io", 58}, {"storage", 59},
            {"Skelvar", 180}, {"UART_RX", 60}, {"OTG1", 60}};
        for (const auto &[name, priority] : expected) {
            // operator[] adds an empty entry for a missing name, so a thread that was not started
            // fails here on its priority and not in the size check below.
            EXPECT_EQ(threads[name].first, priority) << name;
        }
        // Catches threads that are not in the table; missing ones have already failed in the loop
        // above.
        EXPECT_EQ(threads.size(), expected.size());

        // A pass is followed by a 50 us sleep, except one that boosted its priority.
        ASSERT_EQ(passes.size(), 4u);
        EXPECT_EQ(passes[0].name, "Skelvar");
        EXPECT_EQ(passes[0].priority, 180);
        EXPECT_EQ(passes[1].time - passes[0].time, 50u);
        EXPECT_EQ(passes[2].time, passes[1].time);
        EXPECT_EQ(passes[2].priority, 182);
        EXPECT_EQ(passes[3].time - passes[2].time, 50u);
        EXPECT_EQ(passes[3].priority, 180);
        EXPECT_TRUE(hal.scheduler->is_system_initialized());
    }));
}

// Registers nine different callbacks on each list and checks that eight run equally often while
// the ninth is refused with a console message.
TEST(BoardBoot, TimerAndIoListsHoldEightCallbacks)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static int timer_calls[9];
        static int io_calls[9];
        vehicle.on_setup = [] {
            // All entries share this function and differ only in the counter they point to, which
            // is what makes them nine separate callbacks.
            auto count = [](void *p) { ++*static_cast<int *>(p); };
            for (int i = 0; i < 9; i++) {
                hal.scheduler->register_timer_process(Functor(&timer_calls[i], count));
                hal.scheduler->register_io_process(Functor(&io_calls[i], count));
            }
            // The same callback again is listed once (and is no ninth entry).
            hal.scheduler->register_timer_process(Functor(&timer_calls[0], count));
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(100 * MS));
        // Both refusals fall in the round with i = 8, timer first, which fixes the order of the
        // lines. A repeated registration taken as a new entry would add another timer line.
        EXPECT_EQ(console, "Out of timer processes\nOut of IO processes\n");
        for (int *calls : {timer_calls, io_calls}) {
            for (int i = 0; i < 8; i++) {
                // About one call per millisecond is expected in the 100 ms run; the lower bound
                // leaves room for the time before setup registers the callbacks.
                EXPECT_GE(calls[i], 95) << i;
                EXPECT_LE(calls[i], 100) << i;
            }
            // The first and the last accepted entry run equally often. Had the repeated
            // registration been listed again, calls[0] would be about twice calls[7].
            EXPECT_EQ(calls[0], calls[7]);
            EXPECT_EQ(calls[8], 0);
        }
    }));
}

TEST(BoardScheduler, PriorityClasses)
{
    struct Case {
        NV_HAL::Scheduler::priority_base base;
        int8_t offset;
        kernel::Priority priority;
    };
    // The offset is added to the class's priority and the result is limited: 182 + 100 = 282
    // becomes 255. The value 14, made by a cast, gives 58, the same as PRIORITY_IO without an
    // offset.
    const Case cases[] = {
        {NV_HAL::Scheduler::PRIORITY_IO, 1, 59},      {NV_HAL::Scheduler::PRIORITY_RCIN, 1, 178},
        {NV_HAL::Scheduler::PRIORITY_BOOST, 0, 182},  {NV_HAL::Scheduler::PRIORITY_BACKGROUND, -5, 2},
        {NV_HAL::Scheduler::PRIORITY_BOOST, 100, 255}, {NV_HAL::Scheduler::PRIORITY_AUX, 0, 60},
        {NV_HAL::Scheduler::priority_base(14), 0, 58},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Sched::calculate_thread_priority(c.base, c.offset), c.priority) << int(c.base);
    }
}

// Measures sleeps in simulated time, which allows exact comparison, then checks the delay callback
// and a thread created from the loop.
TEST(BoardScheduler, DelaysCallbackAndThreadCreation)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static std::vector<uint64_t> slept;
        static int callbacks;
        static kernel::Priority created_priority;
        // Everything is done in pass 0; later passes return at once, so the list of sleeps does
        // not grow.
        vehicle.on_loop = [](uint32_t pass) {
            if (pass != 0) {
                return;
            }
            auto measure = [](auto sleep) {
                const uint64_t start = kernel::now_us();
                sleep();
                slept.push_back(kernel::now_us() - start);
            };
            measure([] { hal.scheduler->delay(0); });
            measure([] { hal.scheduler->delay_microseconds(0); });
            // Very short sleeps are lengthened: 3 us takes 10 us.
            measure([] { hal.scheduler->delay_microseconds(3); });
            // The longest request is cut by one: 65535 us takes 65534 us.
            measure([] { hal.scheduler->delay_microseconds(65535); });
            // The 5 is the shortest delay, in milliseconds, that runs the callback: delay(4)
            // leaves the count at 0, and delay(5) calls it once per millisecond, five times.
            hal.scheduler->register_delay_callback([] { callbacks++; }, 5);
            measure([] { hal.scheduler->delay(4); });
            EXPECT_EQ(callbacks, 0);
            measure([] { hal.scheduler->delay(5); });
            EXPECT_EQ(callbacks, 5);
            static int ran;
            EXPECT_TRUE(hal.scheduler->thread_create(
                Functor(&ran,
                        [](void *p) {
                            created_priority = kernel::base_priority(kernel::self());
                            ++*static_cast<int *>(p);
                        }),
                "made", 1024, NV_HAL::Scheduler::PRIORITY_IO, 1));
            // The new thread has priority 59, below the loop's 180, so it gets to run only once
            // the loop sleeps. Without this delay ran would still be 0.
            hal.scheduler->delay(1);
            EXPECT_EQ(ran, 1);
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(SECOND));
        EXPECT_EQ(slept, (std::vector<uint64_t>{0, 0, 10, 65534, 4000, 5000}));
        EXPECT_EQ(created_priority, 59);
    }));
}

// Checks that announced delays nest, that an inner one cannot shorten an outer one, and that the
// end of the last one closes the announcement.
TEST(BoardScheduler, NestedExpectedDelays)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static std::vector<bool> seen;
        vehicle.on_loop = [](uint32_t pass) {
            if (pass != 0) {
                return;
            }
            NV_HAL::Scheduler &s = *hal.scheduler;
            // A shorter announcement inside a longer one keeps the longer one's end.
            s.expect_delay_ms(10000);
            s.delay(1000);
            // Taken alone, this would end 6000 ms after the first announcement, before that one's
            // own end at 10000 ms.
            s.expect_delay_ms(5000);
            // Brings the time to 9997 ms, past the inner end but 3 ms short of the outer one, so
            // the delay is still expected. The 6 ms that follow lead to 10003 ms, where it no
            // longer is.
            s.delay(8997);
            seen.push_back(s.in_expected_delay());
            s.delay(6);
            seen.push_back(s.in_expected_delay());
            // Each zero closes one level, so two announcements take two calls, even after their
            // time has run out. The next part then starts with no level open.
            s.expect_delay_ms(0);
            s.expect_delay_ms(0);
            // Only the end of the outer announcement ends it.
            s.expect_delay_ms(1000);
            s.expect_delay_ms(1000);
            s.expect_delay_ms(0);
            seen.push_back(s.in_expected_delay());
            s.expect_delay_ms(0);
            seen.push_back(s.in_expected_delay());
            {
                // The object announces the delay when it is made and ends the announcement when
                // its block is left, so the next reading after the block is false.
                ExpectDelay announced(100);
                seen.push_back(s.in_expected_delay());
            }
            seen.push_back(s.in_expected_delay());
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(12 * SECOND));
        EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, true, false}));
        // The loop slept for almost 9 s in one go, far beyond the 500 ms after which a stall
        // counts as stuck, yet the announcement kept the error from being raised.
        EXPECT_FALSE(has_error(internal_errors(), Err::main_loop_stk));
    }));
}

// A fixture: a low thread holds a semaphore the main loop then waits for; the monitor
// breaks the deadlock after 500 ms.
HAL_Semaphore fixture_semaphore;

// Leads the monitor through three stalls in consecutive passes: a 450 ms one that is only logged,
// an announced one of 700 ms, and a real deadlock that has to be broken.
TEST(BoardMonitor, StalledLoopAndDeadlock)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static board_test::Reports reports;
        static uint32_t errors_before_deadlock;
        static uint64_t wait_started, taken_at;
        static uint16_t wait_line;
        static uint16_t line_while_waiting;
        static bool holder_gave;
        // Set before the board boots, so that the monitor's records are collected from its first
        // check on.
        ChibiOS::set_monitor_reports(&reports);
        vehicle.on_setup = [] {
            // The holder runs at a low priority and takes the semaphore while the loop sleeps
            // between its early passes, so it is the owner well before pass 12. Its 3 s delay far
            // outlasts the 500 ms limit, so only the monitor can end the wait.
            hal.scheduler->thread_create(Functor(nullptr,
                                                 [](void *) {
                                                     fixture_semaphore.take_blocking();
                                                     hal.scheduler->delay(3000);
                                                     // Runs after the monitor has taken the semaphore
                                                     // away, so this give comes from a thread that is no
                                                     // longer the owner.
                                                     holder_gave = fixture_semaphore.give();
                                                 }),
                                         "holder", 1024, NV_HAL::Scheduler::PRIORITY_IO, 0);
        };
        vehicle.on_loop = [](uint32_t pass) {
            if (pass == 10) {
                hal.scheduler->delay(450);  // logged, not yet stuck
            }
            if (pass == 11) {
                ExpectDelay announced(1000);
                hal.scheduler->delay(700);  // announced: not stuck
            }
            if (pass == 12) {
                // Copied before the wait starts, so the mask covers both earlier stalls but not
                // the deadlock.
                errors_before_deadlock = internal_errors();
                wait_started = kernel::now_us();
                wait_line = __LINE__ + 1;
                // The line is handed over explicitly, so the error, the deadlock record and the
                // text can all be compared with the same value. The constructor blocks here until
                // the monitor breaks the deadlock.
                WithSemaphore guard(fixture_semaphore, wait_line);
                taken_at = kernel::now_us();
            }
            if (pass == 13) {
                // Read one pass after the wait, when the semaphore has been taken and given back,
                // so the recorded line must be 0 again.
                line_while_waiting = hal.util->persistent_data.waiting_sem_line;
            }
        };
        BootedBoard board(dir.path());
        // Long enough for the holder's 3 s delay to end, so that its late give falls within the
        // run.
        ASSERT_TRUE(board.boot->run_for(5 * SECOND));

        // The 450 ms stall: a record every 100 ms from 200 ms on, no internal error.
        ASSERT_GE(reports.delays.size(), 4u);
        EXPECT_GE(reports.delays[0].delay_ms, 200u);
        EXPECT_LT(reports.delays[0].delay_ms, 300u);
        EXPECT_EQ(reports.delays[1].time_us - reports.delays[0].time_us, 100 * MS);
        EXPECT_EQ(reports.delays[1].delay_ms, reports.delays[0].delay_ms + 100);
        EXPECT_FALSE(has_error(errors_before_deadlock, Err::main_loop_stk));

        // The deadlock: broken between 500 and 600 ms, reported with the waiting line
        // and the holder's name; the main loop goes on.
        EXPECT_GE(taken_at - wait_started, 500 * MS);
        EXPECT_LT(taken_at - wait_started, 600 * MS);
        EXPECT_TRUE(has_error(internal_errors(), Err::main_loop_stk));
        EXPECT_EQ(NV::internalerror().last_error_line, wait_line);
        ASSERT_EQ(reports.deadlocks.size(), 1u);
        EXPECT_EQ(reports.deadlocks[0].line, wait_line);
        EXPECT_EQ(reports.deadlocks[0].owner, "holder");
        EXPECT_EQ(reports.deadlocks[0].mutex, &fixture_semaphore.mutex());
        char text[80];
        // Built with the same formatter as the firmware's text, so that the pointer is printed in
        // the same form.
        NV_HAL::snprintf(text, sizeof(text), "2 CRITICAL Deadlock %u holder %p", unsigned(wait_line),
                 static_cast<const void *>(&fixture_semaphore.mutex()));
        EXPECT_EQ(reports.texts, std::vector<std::string>{text});
        EXPECT_EQ(line_while_waiting, 0u);
        // The deadlock came in pass 12, so a count above 1000 shows that the loop went on after
        // it.
        EXPECT_GT(vehicle.passes, 1000u);

        // The former owner's give is ignored, counted, and no error.
        EXPECT_TRUE(holder_gave);
        EXPECT_EQ(fixture_semaphore.mutex().stale_unlocks(), 1u);
        EXPECT_EQ(fixture_semaphore.mutex().owner(), nullptr);
    }));
}

// With the option unset, both records start as zeros, no watchdog runs and the backup registers
// are not written, but a stuck loop still raises the internal error.
TEST(BoardMonitor, NoWatchdogAndNoRecordWithoutTheOption)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static bool record_zero, last_zero;
        vehicle.on_setup = [] {
            const PersistentData zero{};
            // The whole record is compared byte by byte, so a field added later is covered as
            // well.
            record_zero = memcmp(&hal.util->persistent_data, &zero, sizeof(zero)) == 0;
            last_zero = memcmp(&hal.util->last_persistent_data, &zero, sizeof(zero)) == 0;
        };
        vehicle.on_loop = [](uint32_t pass) {
            if (pass == 10) {
                // Never returns to the main loop, yet leaves the processor to the other threads
                // while it sleeps.
                for (;;) {
                    kernel::sleep(kernel::kLongestWait);
                }
            }
        };
        BootedBoard board(dir.path());
        // The run lasts its full 5 s although the loop is stuck, since no watchdog is there to
        // reset the board.
        EXPECT_TRUE(board.boot->run_for(5 * SECOND));
        EXPECT_TRUE(record_zero);
        EXPECT_TRUE(last_zero);
        EXPECT_FALSE(mcu::host::watchdog_running());
        EXPECT_EQ(mcu::host::backup_write_count(), 0u);
        EXPECT_TRUE(has_error(internal_errors(), Err::main_loop_stk));
    }));
}

// Two boots on the same directory: the first stalls until the watchdog resets it, the second reads
// what the first one kept.
TEST(BoardWatchdog, AStalledLoopResetsTheBoardAndTheNextBootReportsIt)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static uint64_t stall_start;
        board_test::set_board_options(ChibiOS::BOARD_OPTION_WATCHDOG);
        vehicle.on_loop = [](uint32_t pass) {
            // Pass 100 comes about 5 ms into the loop and the stall about 1 s in, which leaves the
            // monitor plenty of time to save these values first.
            if (pass == 100) {
                hal.util->persistent_data.mission_wp = 1234;
                hal.util->persistent_data.task_index = 7;
                hal.util->set_soft_armed(true);
                NV::internalerror().error(Err::flow_of_ctrl, 77);
            }
            if (pass == 20000) {  // 1 s in
                stall_start = kernel::now_us();
                for (;;) {
                    kernel::sleep(kernel::kLongestWait);
                }
            }
        };
        BootedBoard board(dir.path());
        EXPECT_FALSE(board.boot->run_for(10 * SECOND));
        EXPECT_EQ(board.boot->reset(), mcu::host::ResetCause::watchdog);
        // Other threads go on running during the stall but do not put off the reset, which comes
        // exactly 2048 ms after the loop stopped.
        EXPECT_EQ(board.boot->simulation().now() - stall_start, 2048 * MS);
        // The monitor kept the record in the backup registers.
        PersistentData kept;
        // The record starts at the second backup word; the first holds the boot command.
        memcpy(&kept, &board.state.retained().backup[1], sizeof(kept));
        EXPECT_EQ(kept.mission_wp, 1234);
    }));

    EXPECT_TRUE(in_fresh_process([&] {
        static PersistentData live_at_setup, last_at_setup;
        static bool watchdog_reset_at_setup;
        static uint32_t errors_at_setup;
        static bool was_armed_after_disarm;
        static board_test::Reports reports;
        ChibiOS::set_monitor_reports(&reports);
        board_test::set_board_options(ChibiOS::BOARD_OPTION_WATCHDOG);
        vehicle.on_setup = [] {
            // Copied during setup because the live record changes as the boot goes on, for
            // instance when the watchdog error is added.
            live_at_setup = hal.util->persistent_data;
            last_at_setup = hal.util->last_persistent_data;
            watchdog_reset_at_setup = hal.util->was_watchdog_reset();
            errors_at_setup = internal_errors();
            hal.util->set_soft_armed(true);
            // Disarming must leave was_armed set, as the check on the copy taken next shows.
            hal.util->set_soft_armed(false);
            was_armed_after_disarm = hal.util->persistent_data.was_armed;
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(2 * SECOND));

        EXPECT_TRUE(watchdog_reset_at_setup);
        EXPECT_TRUE(stm32_was_watchdog_reset());  // though the hardware flags were cleared
        EXPECT_EQ(board.state.retained().reset_flags, 0u);
        EXPECT_EQ(last_at_setup.mission_wp, 1234);
        EXPECT_EQ(last_at_setup.task_index, 7);
        EXPECT_TRUE(last_at_setup.was_armed);
        // After a watchdog reset the live record starts as an exact copy of the previous boot's
        // record.
        EXPECT_EQ(memcmp(&live_at_setup, &last_at_setup, sizeof(PersistentData)), 0);
        EXPECT_TRUE(was_armed_after_disarm);

        // "watchdog_rst" is raised after setup; the live record continues from the
        // previous boot's errors.
        EXPECT_FALSE(has_error(errors_at_setup, Err::watchdog_rst));
        EXPECT_TRUE(has_error(internal_errors(), Err::watchdog_rst));
        const uint32_t live_mask = hal.util->persistent_data.ierr_mask;
        EXPECT_TRUE(has_error(last_at_setup.ierr_mask, Err::flow_of_ctrl));
        EXPECT_TRUE(has_error(live_mask, Err::flow_of_ctrl));
        EXPECT_TRUE(has_error(live_mask, Err::watchdog_rst));
        // One more than the previous count: the watchdog error is the only one added in this boot.
        EXPECT_EQ(hal.util->persistent_data.ierr_count, last_at_setup.ierr_count + 1);

        // The previous boot's record is logged every 1.1 s.
        ASSERT_EQ(reports.watchdog_records.size(), 1u);
        // One interval of 1.1 s fits into the 2 s run and the next would end at 2.2 s, hence the
        // single record.
        EXPECT_EQ(reports.watchdog_records[0].mission_wp, 1234);
        EXPECT_TRUE(mcu::host::watchdog_running());
    }));
}

// The parameter tells whether the reboot is to hold the board in the bootloader.
class BoardReboot : public ::testing::TestWithParam<bool> {};

TEST_P(BoardReboot, KeepsTheBoardStateAndSetsTheBootCommand)
{
    const bool hold = GetParam();
    const uint32_t word = hold ? BOOT_COMMAND_HOLD_IN_BOOTLOADER : BOOT_COMMAND_START_APPLICATION;
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static bool hold_in_bootloader;
        static int shutdowns;
        static uint32_t word_at_shutdown;
        // Copied into a static because the loop hook has no captures and cannot reach the local.
        hold_in_bootloader = hold;
        board_test::set_board_options(ChibiOS::BOARD_OPTION_WATCHDOG);
        // the log and the card are closed before the boot word is written
        ChibiOS::set_reboot_shutdown_hook([] {
            shutdowns++;
            // Must still read 0 here; the check after the run relies on this to show that the hook
            // comes before the write of the boot word.
            word_at_shutdown = check_fast_reboot();
        });
        vehicle.on_loop = [](uint32_t) {
            // Written in every pass from the start, so the value is in the record long before the
            // reboot at 300 ms and the monitor can save it.
            hal.util->persistent_data.mission_wp = 4321;
            if (kernel::now_us() >= 300 * MS) {
                hal.scheduler->reboot(hold_in_bootloader);
            }
        };
        BootedBoard board(dir.path());
        EXPECT_FALSE(board.boot->run_for(SECOND));
        EXPECT_EQ(board.boot->reset(), mcu::host::ResetCause::software);
        EXPECT_EQ(board.state.retained().backup[0], word);
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(word_at_shutdown, 0u);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        static uint32_t command_word;
        static uint32_t writes_before, writes_after;
        vehicle.on_setup = [] {
            command_word = check_fast_reboot();
            writes_before = mcu::host::backup_write_count();
            // Setting the word that is already there must not write the register again, so the
            // write count stays the same.
            set_fast_reboot(command_word);
            writes_after = mcu::host::backup_write_count();
        };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(100 * MS));
        EXPECT_EQ(command_word, word);
        EXPECT_EQ(writes_after, writes_before);
        EXPECT_FALSE(hal.util->was_watchdog_reset());
        // Not a watchdog reset: the record is not restored, but the registers keep it.
        EXPECT_EQ(hal.util->persistent_data.mission_wp, 0);
        PersistentData kept;
        memcpy(&kept, &board.state.retained().backup[1], sizeof(kept));
        EXPECT_EQ(kept.mission_wp, 4321);
    }));
}

// Runs the test with false and with true, so both boot commands are covered.
INSTANTIATE_TEST_SUITE_P(HoldOrStart, BoardReboot, ::testing::Bool());

TEST(BoardScheduler, SystemInitialisedTwiceStopsTheSystem)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        vehicle.on_loop = [](uint32_t pass) {
            if (pass == 0) {
                // The boot has already marked the system as initialised before the first pass, so
                // this is the second call.
                hal.scheduler->set_system_initialized();
            }
        };
        BootedBoard board(dir.path());
        board.boot->run_for(SECOND);
        // Position 0 means that the console output begins with the panic message.
        EXPECT_EQ(console.find("PANIC: scheduler::set_system_initialized calledmore than once"), 0u);
        // The hook did run in pass 0, but that pass never finished, so it was not counted.
        EXPECT_EQ(vehicle.passes, 0u);
    }));
}

}  // namespace
