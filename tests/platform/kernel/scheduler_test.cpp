/*
 * Runs small scripted threads on a simulated clock and compares what they logged with an exact
 * list of lines. A test creates the Simulation first, then Threads and a Trace; spawned bodies do
 * not start until run_for or run_until drives the clock. Trace lines begin with the simulated time
 * in microseconds, so one comparison checks both order and timing. Timers and posted events supply
 * the interrupt side by calling plain functions with a single context pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/kernel/kernel_test_support.h"

namespace kernel {
namespace {

using ::testing::ElementsAre;
using testing::Threads;
using testing::Trace;

TEST(Scheduler, TimeMovesOnlyWhenAllWaitAndJumpsToEarliestWakeup) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  // The sleepers share one priority, so they start in spawn order (300, 100, 200) but wake in
  // order of their deadlines (100, 200, 300).
  for (Interval us : {300, 100, 200}) {
    threads.spawn("sleeper", 10, [&trace, us] {
      trace.add("start %u", us);
      sleep(us);
      trace.add("woke %u", us);
    });
  }
  // Priority 5 is below the sleepers' 10, so this body runs only once all three are asleep, still
  // at time 0.
  threads.spawn("worker", 5, [&trace] {
    volatile uint64_t sum = 0;
    for (int i = 0; i < 1000000; i++) sum = sum + static_cast<uint64_t>(i);  // takes no time
    trace.add("worked");
  });
  sim.run_for(1000);
  EXPECT_THAT(trace.lines, ElementsAre("0 start 300", "0 start 100", "0 start 200", "0 worked",
                                       "100 woke 100", "200 woke 200", "300 woke 300"));
  // The last wakeup is at 300, yet the clock ends at 1000: run_for spends its whole interval even
  // with nothing left to run.
  EXPECT_EQ(sim.now(), 1000u);
}

TEST(Scheduler, PreemptedThreadResumesBeforeItsEqualsAndYieldGoesBehindThem) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Semaphore wake_high;
  // A larger number means a higher priority, so this thread runs first and is already blocked on
  // the semaphore when a signals it.
  threads.spawn("high", 20, [&] {
    wake_high.wait(kForever);
    trace.add("high");
  });
  threads.spawn("a", 10, [&] {
    trace.add("a1");
    wake_high.signal();  // high runs at once; a then resumes ahead of b
    trace.add("a2");
    yield();             // b was waiting behind a
    trace.add("a3");
  });
  threads.spawn("b", 10, [&] { trace.add("b"); });
  sim.run_for(10);
  EXPECT_THAT(trace.lines, ElementsAre("0 a1", "0 high", "0 a2", "0 b", "0 a3"));
}

// A woken higher thread runs at once when signalled from a thread, but only after the
// callback returns when signalled from interrupt context, or after the system lock.
TEST(Scheduler, SignalFromThreadSwitchesAtOnceFromInterruptAndLockAfterwards) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Semaphore sem;
  Timer timer;
  // A timer callback gets one void pointer, so the pair bundles the two objects it needs. It is a
  // local of the test body and so outlives the run that uses it.
  std::pair<Semaphore*, Trace*> from_isr{&sem, &trace};
  threads.spawn("waiter", 20, [&] {
    // One pass for each signal below: from the thread, under the lock, and from the timer.
    for (int i = 0; i < 3; i++) {
      sem.wait(kForever);
      trace.add("waiter woke");
    }
  });
  threads.spawn("signaller", 10, [&] {
    sem.signal();
    trace.add("after thread signal");
    // Under the lock the signal only makes the waiter ready. The switch happens inside sys_unlock,
    // so "waiter woke" lands between "in lock after signal" and "after unlock".
    sys_lock();
    sem.signal_from_isr();
    trace.add("in lock after signal");
    sys_unlock();
    trace.add("after unlock");
    timer.arm(50, [](void* p) {
      auto* s = static_cast<std::pair<Semaphore*, Trace*>*>(p);
      s->first->signal_from_isr();
      s->second->add("isr after signal");
    }, &from_isr);
  });
  sim.run_for(100);
  EXPECT_THAT(trace.lines, ElementsAre("0 waiter woke", "0 after thread signal", "0 in lock after signal",
                                       "0 waiter woke", "0 after unlock", "50 isr after signal",
                                       "50 waiter woke"));
}

TEST(Scheduler, TimerRearmsItselfFromItsCallback) {
  host::Simulation sim;
  // The in_isr flag starts true and is ANDed on each firing, so a single callback outside
  // interrupt context leaves it false for good.
  struct Ctx {
    Timer timer;
    std::vector<uint64_t> fired;
    bool in_isr = true;
  } ctx;
  // A static member function can pass its own name back to arm, which a lambda without captures
  // cannot do.
  struct Self {
    static void fire(void* p) {
      auto* c = static_cast<Ctx*>(p);
      c->fired.push_back(now_us());
      c->in_isr = c->in_isr && in_isr();
      // The timer counts as disarmed by the time its callback runs, which is what lets the
      // callback arm it again.
      EXPECT_FALSE(c->timer.armed());
      // Re-arms after the first four firings only: 100, 200, 300 and 400 each lead to one more,
      // and 500 is the last, leaving the timer disarmed.
      if (c->fired.size() < 5) c->timer.arm(100, fire, p);
    }
  };
  ctx.timer.arm(100, Self::fire, &ctx);
  sim.run_for(1000);
  EXPECT_THAT(ctx.fired, ElementsAre(100, 200, 300, 400, 500));
  EXPECT_TRUE(ctx.in_isr);
  EXPECT_FALSE(ctx.timer.armed());
}

TEST(Scheduler, TimerCancelDropsThePendingExpiry) {
  host::Simulation sim;
  int fired = 0;
  Timer timer;
  timer.arm(100, [](void* p) { ++*static_cast<int*>(p); }, &fired);
  timer.arm(300, [](void* p) { ++*static_cast<int*>(p); }, &fired);  // re-arm replaces
  // Stops at 200, past the replaced expiry at 100 and before the new one at 300, so a count of 0
  // shows that the first arm is gone.
  sim.run_for(200);
  EXPECT_EQ(fired, 0);
  timer.cancel();
  sim.run_for(1000);
  EXPECT_EQ(fired, 0);
  timer.arm(10, [](void* p) { ++*static_cast<int*>(p); }, &fired);
  // The expiry falls exactly on the end of this interval and is still expected to run, so run_for
  // includes its final instant.
  sim.run_for(10);
  EXPECT_EQ(fired, 1);
}

TEST(Scheduler, DeviceEventsAtOneInstantRunInPostingOrderInInterruptContext) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  struct Ev {
    Trace* trace;
    const char* name;
  };
  Ev evs[] = {{&trace, "second"}, {&trace, "first"}, {&trace, "third"}};
  auto fn = [](void* p) {
    auto* e = static_cast<Ev*>(p);
    e->trace->add("%s isr=%d", e->name, in_isr() ? 1 : 0);
  };
  // The events for 200 are posted around the one for 100. Time decides first, then posting order,
  // so "second" comes before "third".
  host::clock().events().post(200, fn, &evs[0]);
  host::clock().events().post(100, fn, &evs[1]);
  host::clock().events().post(200, fn, &evs[2]);
  sim.run_for(300);
  EXPECT_THAT(trace.lines, ElementsAre("100 first isr=1", "200 second isr=1", "200 third isr=1"));
}

TEST(Scheduler, SuspendIsResumedFromInterruptWithMessageOrTimesOut) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  // Static so that the timer's lambda can name it without a capture; a capturing lambda would not
  // convert to a plain function pointer.
  static ThreadReference ref;
  Timer timer;
  threads.spawn("waiter", 10, [&] {
    // The lock is taken before arming and is still held on entry to suspend. The timer
    // nevertheless fires at 300, so suspend lets interrupts in while it waits, and it returns with
    // the lock held again.
    sys_lock();
    timer.arm(300, [](void*) { resume_from_isr(ref, 42); }, nullptr);
    const Message first = suspend(ref, 1000);
    trace.add("msg %d locked %d", first, in_sys_lock() ? 1 : 0);
    sys_unlock();
    // Nobody resumes these two calls. The first times out at 300 + 1000 = 1300 with -1; the
    // immediate one gives -1 without moving the clock.
    trace.add("msg %d", suspend(ref, 1000));
    trace.add("msg %d", suspend(ref, kImmediate));
    trace.add("ref empty %d", ref.waiting == nullptr ? 1 : 0);
  });
  sim.run_for(2000);
  EXPECT_THAT(trace.lines, ElementsAre("300 msg 42 locked 1", "1300 msg -1", "1300 msg -1", "1300 ref empty 1"));
}

TEST(Scheduler, EventFlagsWaitAnyOfMaskWithTimeout) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Timer timer;
  Thread* waiter = threads.spawn("waiter", 10, [&] {
    trace.add("got %x", wait_any_events(0x3, 1000));  // 0x4 does not wake it; 0x2 does
    trace.add("pending %x", take_events(0xFF));
    trace.add("got %x", wait_any_events(0x1, 500));
  });
  // 0x4 lies outside the awaited mask 0x3, so it stays pending and the waiter sleeps on.
  timer.arm(100, [](void* p) { signal_events_from_isr(static_cast<Thread*>(p), 0x4); }, waiter);
  sim.run_for(150);
  // Fires at 150 + 50 = 200. Of 0x2 | 0x8 only 0x2 is in the mask and is returned; 0x8 joins the
  // earlier 0x4, which gives the pending value 0xc.
  timer.arm(50, [](void* p) { signal_events_from_isr(static_cast<Thread*>(p), 0x2 | 0x8); }, waiter);
  sim.run_for(2000);
  EXPECT_THAT(trace.lines, ElementsAre("200 got 2", "200 pending c", "700 got 0"));
}

TEST(Scheduler, SemaphoreCountsWaitersAndTimesOut) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  // Starting at one lets the first wait succeed without blocking; the poll that follows finds zero
  // and fails at once, even inside the lock.
  Semaphore sem(1);
  threads.spawn("taker", 10, [&] {
    trace.add("take %d", sem.wait(kForever));
    sys_lock();
    trace.add("poll in lock %d", sem.wait(kImmediate));
    sys_unlock();
    // A wait that times out must give back its place in the count: it reads 0 afterwards, not -1.
    trace.add("timed %d", sem.wait(250));
    trace.add("count %d", sem.count());
    trace.add("woken %d", sem.wait(kForever));
  });
  threads.spawn("observer", 5, [&] {
    sleep(300);
    trace.add("count %d", sem.count());  // the taker waits: one below zero
    sem.signal();
  });
  sim.run_for(1000);
  EXPECT_THAT(trace.lines, ElementsAre("0 take 1", "0 poll in lock 0", "250 timed 0", "250 count 0",
                                       "300 count -1", "300 woken 1"));
}

TEST(Scheduler, RunUntilStopsWhenTheConditionHolds) {
  host::Simulation sim;
  Threads threads;
  int passes = 0;
  threads.spawn("ticker", 10, [&] {
    for (;;) {
      sleep(1000);
      passes++;
    }
  });
  // The seventh sleep ends at 7 * 1000, and the run stops there rather than at its limit.
  EXPECT_TRUE(sim.run_until([&] { return passes == 7; }, 1000000));
  EXPECT_EQ(sim.now(), 7000u);
  // The limit counts from the current time, so a condition that never holds ends the run at 7000 +
  // 500.
  EXPECT_FALSE(sim.run_until([] { return false; }, 500));
  EXPECT_EQ(sim.now(), 7500u);
}

TEST(Scheduler, ChargedTimeInLockDelaysInterruptsUntilUnlock) {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Timer timer;
  threads.spawn("eraser", 10, [&] {
    // Due at 500, but the lock is held while 2000 us are charged. The callback therefore runs
    // late, inside sys_unlock, before the thread can log "unlocked".
    timer.arm(500, [](void* p) { static_cast<Trace*>(p)->add("timer"); }, &trace);
    sys_lock();
    host::charge_time(2000);
    trace.add("erased");
    sys_unlock();
    trace.add("unlocked");
  });
  sim.run_for(5000);
  EXPECT_THAT(trace.lines, ElementsAre("2000 erased", "2000 timer", "2000 unlocked"));
}

TEST(Scheduler, ClockPollingWithoutBlockingIsChargedSoBusyWaitsEnd) {
  host::Simulation sim;
  Threads threads;
  uint64_t reads = 0;
  uint64_t ended = 0;
  threads.spawn("poller", 10, [&] {
    // This read is free and returns 0. The next 999 reads also see 0, then each read adds 1 us: 49
    // more pass the test, the one returning 50 ends the loop, and the read after it gives 51.
    const uint64_t start = now_us();
    while (now_us() < start + 50) reads++;
    ended = now_us();
    sleep(10);
    const uint64_t t = now_us();
    EXPECT_EQ(now_us(), t);  // the count starts again after a wait
  });
  sim.run_for(1000);
  EXPECT_EQ(reads, 999u + 49u);  // free reads after the first, then 1 us each
  EXPECT_EQ(ended, 51u);
}

TEST(Scheduler, ThreadNamesAndBasePriorityQueries) {
  host::Simulation sim;
  Threads threads;
  Thread* t = threads.spawn("a-very-long-thread-name", 42, [] {
    set_thread_name("renamed");
    set_base_priority(43);
  });
  // The name is cut to 16 characters. The thread has not run yet, so its own renaming and priority
  // change are not visible here.
  EXPECT_STREQ(thread_name(t), "a-very-long-thre");
  EXPECT_EQ(base_priority(t), 42);
  sim.run_for(1);
  // Ended threads leave the registry.
  sys_lock();
  EXPECT_EQ(registry_first(), nullptr);
  sys_unlock();
}

// The same firmware run twice, each on a fresh simulation, gives the same trace.
std::vector<std::string> busy_run() {
  host::Simulation sim;
  Threads threads;
  Trace trace;
  Mutex mutex;
  Semaphore sem;
  Timer timer;
  struct Beat {
    static void fire(void* p) {
      auto* s = static_cast<std::pair<Timer*, Semaphore*>*>(p);
      s->second->signal_from_isr();
      // Keeps a beat going every 370 us with no end of its own; it stops only because the run
      // does.
      s->first->arm(370, fire, p);
    }
  };
  std::pair<Timer*, Semaphore*> beat{&timer, &sem};
  timer.arm(370, Beat::fire, &beat);
  for (int i = 0; i < 4; i++) {
    threads.spawn("worker", static_cast<Priority>(10 + i % 2), [&, i] {
      for (int n = 0; n < 20; n++) {
        // The mutex stays held across the sleep, so the workers and the consumer really contend
        // for it. Logging the running priority makes any difference in priority handling show up
        // in the comparison.
        MutexLock lock(mutex);
        trace.add("w%d n%d prio %u", i, n, running_priority(self()));
        sleep(static_cast<Interval>(100 + 37 * i));
      }
    });
  }
  threads.spawn("consumer", 30, [&] {
    for (int n = 0; n < 30; n++) {
      if (sem.wait(500)) trace.add("beat %d", n);
      mutex.lock();
      trace.add("consumer has mutex");
      mutex.unlock();
    }
  });
  sim.run_for(20000);
  return trace.lines;
}

TEST(Scheduler, RepeatedRunGivesTheSameTrace) {
  const std::vector<std::string> first = busy_run();
  const std::vector<std::string> second = busy_run();
  // The workers log at most 4 * 20 = 80 lines, so passing 100 needs the consumer's lines too and
  // rules out two equal but nearly empty traces.
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace kernel
