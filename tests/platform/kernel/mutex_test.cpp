/*
 * Plays out contention between threads in simulated time and compares the complete trace. Sleeps
 * decide who holds a mutex when the next thread arrives, and some tests stop run_for between those
 * events to inspect priorities and owners from outside. Many trace lines share a time stamp, so
 * their order shows which thread ran first after a release. Changing a sleep or a priority can
 * shift the expected lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/kernel/kernel_test_support.h"

namespace kernel {
namespace {

using ::testing::ElementsAre;
using testing::Threads;
using testing::Trace;

// "low" holds A and waits for B, held by the lower "lowest"; "high" waits for A. Both
// holders run at high's priority until they release.
TEST(Mutex, InheritancePassesAlongATwoMutexChain) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex a, b;
  // Declared before the threads because the bodies of low and lowest read them by reference, once
  // spawn has returned and set them.
  Thread* lowest = nullptr;
  Thread* low = nullptr;
  Thread* high = threads.spawn("high", 30, [&] {
    sleep(50);
    a.lock();
    trace.add("high has A");
    a.unlock();
  });
  low = threads.spawn("low", 10, [&] {
    a.lock();
    sleep(20);
    b.lock();
    trace.add("low has B at %u", running_priority(low));
    b.unlock();
    // Still 30: giving up B does not lower the priority while high waits for A, which low holds.
    trace.add("low gave B at %u", running_priority(low));
    a.unlock();
    trace.add("low gave A at %u", running_priority(low));
  });
  lowest = threads.spawn("lowest", 5, [&] {
    b.lock();
    sleep(100);
    trace.add("lowest wakes at %u", running_priority(lowest));
    b.unlock();
    trace.add("lowest gave B at %u", running_priority(lowest));
  });

  sim.run_for(30);  // low waits for B: lowest inherits low's priority
  EXPECT_EQ(running_priority(lowest), 10);
  EXPECT_EQ(blocked_on(low), &b);
  sim.run_for(30);  // high waits for A: both holders run at 30
  EXPECT_EQ(blocked_on(high), &a);
  EXPECT_EQ(a.owner(), low);
  EXPECT_EQ(running_priority(low), 30);
  EXPECT_EQ(running_priority(lowest), 30);
  EXPECT_EQ(base_priority(lowest), 5);

  sim.run_for(100);
  // Each contended unlock lets a higher thread run before the releasing one reaches its own trace
  // line, so the two lines that report the lowered priorities come last.
  EXPECT_THAT(trace.lines, ElementsAre("100 lowest wakes at 30", "100 low has B at 30", "100 low gave B at 30",
                                       "100 high has A", "100 low gave A at 10", "100 lowest gave B at 5"));
}

// A monitor takes the mutex away from a sleeping owner; the waiter gets it at once and
// the old owner's later unlocks change nothing.
TEST(Mutex, ForcedReleaseHandsToWaiterAndOldOwnersUnlocksAreHarmless) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex m;
  Thread* waiter = nullptr;
  Thread* owner = threads.spawn("owner", 10, [&] {
    m.lock();
    // The second level matters: one force_release must undo both, and both later unlocks are
    // counted as stale.
    m.lock();
    sleep(200);
    m.unlock();
    m.unlock();
    trace.add("owner done, owner is %s", m.owner() ? thread_name(m.owner()) : "none");
  });
  waiter = threads.spawn("waiter", 20, [&] {
    sleep(10);
    m.lock();
    trace.add("waiter has it");
    sleep(500);
    m.unlock();
    trace.add("waiter gave it");
  });
  threads.spawn("monitor", 40, [&] {
    sleep(100);
    // The system lock keeps the owner from changing between the lookup and the release.
    sys_lock();
    Mutex* stuck = blocked_on(waiter);
    const bool released = stuck != nullptr && stuck->owner() != nullptr && stuck->force_release();
    sys_unlock();
    // This line comes before the waiter's, because the monitor at 40 goes on running ahead of the
    // waiter at 20.
    trace.add("monitor released %d", released ? 1 : 0);
  });
  sim.run_for(50);
  EXPECT_EQ(running_priority(owner), 20);
  sim.run_for(1000);
  EXPECT_THAT(trace.lines, ElementsAre("100 monitor released 1", "100 waiter has it",
                                       "200 owner done, owner is waiter", "600 waiter gave it"));
  EXPECT_EQ(running_priority(owner), 10);
  EXPECT_EQ(m.stale_unlocks(), 2u);
  EXPECT_EQ(m.owner(), nullptr);
  EXPECT_FALSE(m.force_release());
}

TEST(Mutex, TryLockNestsForOwnerOnlyAndNeedsAsManyUnlocks) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex m;
  threads.spawn("owner", 20, [&] {
    trace.add("try %d", m.try_lock());
    // The two arguments may be evaluated in either order; the first try already made this thread
    // the owner, so both orders print 1.
    trace.add("nested try %d mine %d", m.try_lock(), m.owned_by_me());
    sleep(10);
    m.unlock();
    trace.add("still mine %d", m.owned_by_me());
    m.unlock();
    trace.add("free %d", m.owner() == nullptr);
  });
  threads.spawn("other", 10, [&] {
    trace.add("other try %d mine %d", m.try_lock(), m.owned_by_me());
  });
  sim.run_for(100);
  EXPECT_THAT(trace.lines, ElementsAre("0 try 1", "0 nested try 1 mine 1", "0 other try 0 mine 0",
                                       "10 still mine 1", "10 free 1"));
}

TEST(Mutex, WaitersAreServedByPriorityThenArrival) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex m;
  threads.spawn("holder", 50, [&] {
    m.lock();
    sleep(100);
    m.unlock();
  });
  const struct {
    const char* name;
    Priority priority;
    Interval arrive;
  } waiters[] = {{"p10", 10, 10}, {"p30", 30, 20}, {"p20a", 20, 30}, {"p20b", 20, 40}};
  for (const auto& w : waiters) {
    // w is copied, as the body still uses it after this iteration of the loop has ended.
    threads.spawn(w.name, w.priority, [&trace, &m, w] {
      sleep(w.arrive);
      m.lock();
      trace.add("%s", w.name);
      m.unlock();
    });
  }
  sim.run_for(1000);
  EXPECT_THAT(trace.lines, ElementsAre("100 p30", "100 p20a", "100 p20b", "100 p10"));
}

// Setting the base priority never drops below what held mutexes lend; the running
// priority follows the new base once nothing is lent.
TEST(Mutex, BasePriorityChangeKeepsInheritedPriority) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex m;
  Thread* holder = nullptr;
  holder = threads.spawn("holder", 10, [&] {
    m.lock();
    sleep(100);  // a waiter at 30 arrives
    // The waiter lends 30, and the higher of base and loan counts: 20 gives 30, 40 gives 40, and
    // 15 falls back to 30 rather than staying at 40.
    const struct {
      Priority base;
      Priority running;
    } steps[] = {{20, 30}, {40, 40}, {15, 30}};
    for (const auto& s : steps) {
      set_base_priority(s.base);
      trace.add("base %u running %u want %u", base_priority(holder), running_priority(holder), s.running);
    }
    m.unlock();
    // With nothing lent the last base, 15, applies, and the waiter at 30 takes its turn before
    // this line runs.
    trace.add("after unlock running %u", running_priority(holder));
  });
  threads.spawn("waiter", 30, [&] {
    sleep(50);
    m.lock();
    m.unlock();
  });
  sim.run_for(1000);
  EXPECT_THAT(trace.lines, ElementsAre("100 base 20 running 30 want 30", "100 base 40 running 40 want 40",
                                       "100 base 15 running 30 want 30", "100 after unlock running 15"));
}

}  // namespace
}  // namespace kernel
