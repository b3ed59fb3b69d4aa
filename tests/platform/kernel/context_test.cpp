#include <gtest/gtest.h>

#include <cfenv>

#include "tests/platform/kernel/kernel_test_support.h"

namespace kernel {
namespace {

using testing::Threads;

// The rounding mode belongs to the thread, as the floating-point status does on the
// board: a switch neither leaks one thread's mode into another nor loses it.
TEST(KernelContexts, EachThreadKeepsItsOwnRoundingMode) {
  host::Simulation sim;
  Threads threads;
  int upward_sees = -1;
  int nearest_sees = -1;
  volatile float third = 1.0f / 3.0f;
  float upward_third = 0.0f;
  threads.spawn("upward", 10, [&] {
    fesetround(FE_UPWARD);
    sleep(10);  // "nearest" runs meanwhile
    upward_sees = fegetround();
    upward_third = third * 3.0f;
  });
  threads.spawn("nearest", 10, [&] { nearest_sees = fegetround(); });
  sim.run_for(100);
  EXPECT_EQ(upward_sees, FE_UPWARD);
  EXPECT_EQ(nearest_sees, FE_TONEAREST);
  EXPECT_GT(upward_third, 1.0f);  // the SSE unit rounds upward too
  EXPECT_EQ(fegetround(), FE_TONEAREST);
}

}  // namespace
}  // namespace kernel
