// Stops in `debugger_stops_here` with threads in known states: "sleeper" sleeping,
// "waiter" waiting for a semaphore, "ready" ready behind the running "stopper", which
// has used a known amount of its stack.
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

extern "C" __attribute__((noinline)) void debugger_stops_here() { asm volatile(""); }

namespace {

kernel::Semaphore never_signalled;

__attribute__((noinline)) void use_stack(size_t bytes) {
  volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; i++) area[i] = 0;
}

void sleeper(void*) {
  for (;;) kernel::sleep(kernel::kForever);
}
void waiter(void*) {
  for (;;) never_signalled.wait(kernel::kForever);
}
void ready(void*) {}
void stopper(void*) {
  use_stack(50000);
  kernel::create_thread_from_heap(nullptr, 1024, "ready", 10, ready, nullptr);
  debugger_stops_here();
}

}  // namespace

int main() {
  kernel::host::Simulation sim;
  kernel::create_thread_from_heap(nullptr, 1024, "sleeper", 30, sleeper, nullptr);
  kernel::create_thread_from_heap(nullptr, 1024, "waiter", 20, waiter, nullptr);
  sim.start(stopper, nullptr, "stopper", 10);
  sim.run_for(1000);
  return 0;
}
