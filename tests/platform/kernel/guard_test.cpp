#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>

#include "tests/platform/kernel/kernel_test_support.h"

namespace kernel {
namespace {

using testing::Threads;

// Runs `body` as a firmware thread until it ends or 1 s of simulated time passes.
void run_in_thread(const std::function<void()>& body, const host::Config& config = host::Config()) {
  host::Simulation sim(config);
  Threads threads;
  threads.spawn("culprit", 10, body);
  sim.run_for(1000000);
}

void timer_body(void (*in_callback)()) {
  static void (*call)() = nullptr;
  call = in_callback;
  run_in_thread([] {
    Timer timer;
    timer.arm(10, [](void*) { call(); }, nullptr);
    sleep(100);
  });
}

TEST(KernelGuardsDeathTest, MisuseHaltsWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_in_thread([] {
                 SysLock lock;
                 sleep(10);
               }),
               "blocking call inside the system lock");
  EXPECT_DEATH(run_in_thread([] {
                 Mutex m;
                 LockState s = sys_lock_save();
                 m.lock();
                 sys_lock_restore(s);
               }),
               "blocking call inside the system lock");
  EXPECT_DEATH(timer_body([] { sleep(5); }), "thread call in interrupt context");
  EXPECT_DEATH(timer_body([] {
                 static Semaphore sem;
                 sem.signal();
               }),
               "thread call in interrupt context");
  EXPECT_DEATH(run_in_thread([] {
                 static Semaphore sem;
                 sem.signal_from_isr();
               }),
               "interrupt-class call from a thread outside the system lock");
  EXPECT_DEATH(run_in_thread([] { sys_unlock(); }), "system lock released when not held");
}

// Also in a later simulation of the process: one watcher serves them all in turn.
TEST(KernelGuardsDeathTest, RunawayThreadAbortsTheRunWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host::Config config;
  config.runaway_seconds = 1;
  EXPECT_DEATH(
      {
        run_in_thread([] { sleep(10); }, config);
        run_in_thread(
            [] {
              for (;;) asm volatile("");
            },
            config);
      },
      "runaway: \"culprit\"");
}

// The guard counts the processor time the thread uses, not the wall time a loaded
// machine (here: a host wait) keeps it from its next kernel call.
TEST(KernelGuards, AThreadKeptWaitingOutsideIsNoRunaway) {
  host::Config config;
  config.runaway_seconds = 1;
  bool ended = false;
  run_in_thread(
      [&] {
        poll(nullptr, 0, 2500);
        ended = true;
      },
      config);
  EXPECT_TRUE(ended);
}

// Touches `depth` bytes of stack below the caller's frame.
__attribute__((noinline)) void touch_stack(size_t depth) {
  volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(depth));
  for (size_t i = 0; i < depth; i++) area[i] = 0;
}

TEST(KernelStacks, UntouchedBytesAreCountedFromTheLowestAddress) {
  host::Simulation sim;
  Threads threads;
  size_t before = 0;
  size_t after = 0;
  StackView stack;
  threads.spawn("toucher", 10, [&] {
    stack = thread_stack(self());
    before = stack_untouched(stack);
    touch_stack(40000);
    after = stack_untouched(stack);
    sleep(1);
  });
  sim.run_for(10);
  EXPECT_GE(stack.size, host::Config().min_stack);
  const size_t used_before = stack.size - before;
  const size_t used_after = stack.size - after;
  EXPECT_LT(used_before, 16384u);  // start-up and the thread's own frames
  EXPECT_GE(used_after, 40000u);
  EXPECT_LT(used_after, 40000u + 16384u);

  const StackView isr = interrupt_stack();
  EXPECT_LT(stack_untouched(isr), isr.size);  // the sleep's time-out ran on it
  EXPECT_GT(stack_untouched(isr), isr.size / 2);

  uint32_t words[8] = {kStackFill, kStackFill, 7, kStackFill};
  EXPECT_EQ(stack_untouched(StackView{reinterpret_cast<uint8_t*>(words), sizeof(words)}), 8u);
}

TEST(KernelStacks, OverflowHookReceivesTheThreadName) {
  host::Simulation sim;
  Threads threads;
  static std::string reported;
  set_stack_overflow_hook([](const char* name) { reported += name; });
  threads.spawn("overflower", 10, [] {
    // Stands in for running off the end: the lowest word no longer holds the fill.
    *const_cast<uint8_t*>(thread_stack(self()).base) = 0;
    sleep(1);
    sleep(1);  // reported once
  });
  sim.run_for(10);
  EXPECT_EQ(reported, "overflower");
}

TEST(KernelStacks, RegistryListsLiveThreadsWithBasePriority) {
  host::Simulation sim;
  Threads threads;
  threads.spawn("one", 11, [] { sleep(kForever); });
  threads.spawn("two", 12, [] {});
  threads.spawn("three", 13, [] { sleep(kForever); });
  sim.run_for(10);
  std::vector<std::string> seen;
  sys_lock();
  for (Thread* t = registry_first(); t != nullptr; t = registry_next(t)) {
    seen.push_back(std::string(thread_name(t)) + "@" + std::to_string(base_priority(t)));
  }
  sys_unlock();
  EXPECT_THAT(seen, ::testing::ElementsAre("one@11", "three@13"));
}

}  // namespace
}  // namespace kernel
