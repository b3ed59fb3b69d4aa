/*
 * Runs competing threads on a simulated microsecond clock and checks who gets a semaphore and
 * when. A trace line starts with the time at which it was added, so an expected string such as "50
 * first try 0" fixes both the result and the moment. The arguments of trace.add are evaluated
 * first, which makes that time the moment the take or wait returned. The first fixture covers the
 * owned, recursive semaphore and its guard; the second adds a binary signal with no owner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/chibios/semaphores.h"
#include "board/hal/system.h"
#include "platform/kernel/host/simulation.h"
#include "tests/board/support/test_board_services.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;
using kernel::host::Simulation;
using kernel::testing::Threads;
using kernel::testing::Trace;

class Semaphores : public ::testing::Test {
protected:
    // Declared first, so the simulation is built before the threads that run on it and destroyed
    // after them.
    Simulation sim;
    Threads threads;
    Trace trace;
    ChibiOS::Semaphore sem;

    // A thread that holds `sem` from `from_us` for `hold_us`.
    void holder(uint16_t from_us, uint16_t hold_us)
    {
        // The times are captured by value because the thread runs after holder has returned, when
        // its parameters no longer exist.
        threads.spawn("holder", 50, [this, from_us, hold_us] {
            kernel::sleep(from_us);
            sem.take_blocking();
            kernel::sleep(hold_us);
            sem.give();
        });
    }
};

TEST_F(Semaphores, RecursiveTakeNeedsAGiveForEachTake)
{
    threads.spawn("owner", 60, [&] {
        EXPECT_TRUE(sem.take_blocking());
        EXPECT_TRUE(sem.take_nonblocking()) << "the owner nests";
        EXPECT_TRUE(sem.check_owner());
        kernel::sleep(100);
        sem.give();
        kernel::sleep(100);
        sem.give();
    });
    // The tries fall between the owner's steps: at 50 it holds two levels, at 150 it has given one
    // (at 100), and at 250 it has given both (the second at 200).
    threads.spawn("other", 40, [&] {
        kernel::sleep(50);
        EXPECT_FALSE(sem.check_owner());
        trace.add("first try %d", sem.take_nonblocking());
        kernel::sleep(100);
        trace.add("after one give %d", sem.take_nonblocking());
        kernel::sleep(100);
        trace.add("after two gives %d", sem.take_nonblocking());
        EXPECT_TRUE(sem.check_owner());
        sem.give();
    });
    sim.run_for(1000);
    EXPECT_THAT(trace.lines, ElementsAre("50 first try 0", "150 after one give 0", "250 after two gives 1"));
}

TEST_F(Semaphores, TimedTakeGivesUpAfterItsTimeout)
{
    holder(0, 10000);
    threads.spawn("taker", 40, [&] {
        kernel::sleep(100);
        // The argument is in milliseconds: starting at 100, a 1 ms limit ends at 1100, long before
        // the holder gives at 10000.
        trace.add("take(1) %d", sem.take(1));
    });
    sim.run_for(20000);
    EXPECT_THAT(trace.lines, ElementsAre("1100 take(1) 0")) << "five polls, 200 us apart";
}

TEST_F(Semaphores, TimedTakeSucceedsWithinAPollOfTheRelease)
{
    holder(0, 9950);
    threads.spawn("taker", 40, [&] {
        kernel::sleep(100);
        // Polls fall at 100 plus multiples of 200 us. The one at 9900 is just before the release
        // at 9950, so the next one, at 10100, gets the semaphore.
        trace.add("take(20) %d", sem.take(20));
        sem.give();
    });
    sim.run_for(30000);
    EXPECT_THAT(trace.lines, ElementsAre("10100 take(20) 1"));
}

TEST_F(Semaphores, TakeZeroWaitsForTheRelease)
{
    holder(0, 30000);
    threads.spawn("taker", 40, [&] {
        kernel::sleep(100);
        // Zero means no time limit, not a single try. The taker wakes at 30000 exactly, not at the
        // next 200 us poll, so this path blocks on the semaphore itself.
        trace.add("take(0) %d", sem.take(0));
        sem.give();
    });
    sim.run_for(100000);
    EXPECT_THAT(trace.lines, ElementsAre("30000 take(0) 1"));
}

TEST_F(Semaphores, OwnerRunsAtTheWaitersPriority)
{
    kernel::Thread *low = threads.spawn("low", 20, [&] {
        sem.take_blocking();
        kernel::sleep(1000);
        sem.give();
    });
    threads.spawn("high", 90, [&] {
        kernel::sleep(100);
        sem.take_blocking();
        sem.give();
    });
    sim.run_for(500);
    // At 500 the high thread has been blocked since 100 and low is still in its sleep, so low
    // carries the waiter's 90. After it gives at 1000 it must drop back to its own 20, or it would
    // go on delaying other threads.
    EXPECT_EQ(kernel::running_priority(low), 90);
    sim.run_for(1000);
    EXPECT_EQ(kernel::running_priority(low), 20);
}

TEST_F(Semaphores, WithSemaphoreLeavesTheMainThreadsWaitingLine)
{
    TestBoardServices board;
    holder(0, 5000);
    // The guard records its line for the thread known as the board's main thread, so the handle
    // has to be stored before that thread reaches the guard at 100.
    board.main_thread = threads.spawn("main", 40, [&] {
        kernel::sleep(100);
        WithSemaphore guard(sem, 1234);
        trace.add("main holds");
    });
    threads.spawn("worker", 40, [&] {
        kernel::sleep(6000);
        WithSemaphore guard(sem, 777);
        trace.add("worker holds");
    });
    sim.run_for(1000);
    EXPECT_EQ(board.record.waiting_sem_line, 1234);
    // This stops at 5999, after main got the semaphore at 5000 and just before the worker asks for
    // it at 6000.
    sim.run_for(4999);
    EXPECT_EQ(board.record.waiting_sem_line, 0) << "taken: cleared";
    sim.run_for(10000);
    EXPECT_EQ(board.record.waiting_sem_line, 0) << "other threads leave no line";
    EXPECT_THAT(trace.lines, ElementsAre("5000 main holds", "6000 worker holds"));
    EXPECT_EQ(sem.mutex().owner(), nullptr) << "both guards gave";
}

class BinarySemaphores : public Semaphores {
protected:
    // The argument is the starting state: false begins with no signal pending, while `given(true)`
    // in the first test can be waited on at once.
    ChibiOS::BinarySemaphore signal{false};
};

TEST_F(BinarySemaphores, HoldsAtMostOneSignal)
{
    threads.spawn("user", 40, [&] {
        // Signals do not add up: two in a row satisfy one wait, and the next finds nothing.
        signal.signal();
        signal.signal();
        EXPECT_TRUE(signal.wait(0));
        EXPECT_FALSE(signal.wait(0));
        EXPECT_FALSE(signal.wait_nonblocking());
    });
    sim.run_for(10);
    ChibiOS::BinarySemaphore given(true);
    threads.spawn("user2", 40, [&] { EXPECT_TRUE(given.wait_nonblocking()); });
    // user2 has to finish within this run, because it refers to `given`, which is destroyed at the
    // end of the test body.
    sim.run_for(10);
}

TEST_F(BinarySemaphores, TimedWaitRunsItsWholeTimeInPieces)
{
    // 150000 us does not fit in 16 bits, so the wait is made of shorter ones. Their sum must be
    // exact: a lost or repeated piece would show in the time of the trace line.
    threads.spawn("waiter", 40, [&] { trace.add("wait %d", signal.wait(150000)); });
    sim.run_for(200000);
    EXPECT_THAT(trace.lines, ElementsAre("150000 wait 0"));
}

TEST_F(BinarySemaphores, SignalWakesAWaiterAtOnce)
{
    // The waiter's priority is above the signaller's, so signal() switches to it before returning.
    // That is why "blocking 1" comes before "signalled" at the same 70000.
    threads.spawn("waiter", 90, [&] {
        trace.add("wait %d", signal.wait(150000));
        trace.add("blocking %d", signal.wait_blocking());
    });
    threads.spawn("signaller", 40, [&] {
        // Two sleeps make up the 70000 us, as each part fits in 16 bits.
        kernel::sleep(35000);
        kernel::sleep(35000);
        signal.signal();
        trace.add("signalled");
    });
    // Static, so the timer outlives the test body. The callback captures nothing, and the
    // semaphore reaches it through the argument pointer.
    static kernel::Timer timer;
    timer.arm(50000, [](void *arg) { static_cast<ChibiOS::BinarySemaphore *>(arg)->signal_ISR(); }, &signal);
    sim.run_for(50000);
    trace.add("after the interrupt");
    sim.run_for(100000);
    EXPECT_THAT(trace.lines, ElementsAre("50000 wait 1", "50000 after the interrupt", "70000 blocking 1",
                                         "70000 signalled"));
}

}  // namespace
