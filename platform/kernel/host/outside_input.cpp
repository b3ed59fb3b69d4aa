/*
 * Carries callbacks from OS threads into the simulation through one mutex-guarded list. Posting
 * appends a call and wakes a waiter; taking moves the whole list into the clock's event queue,
 * stamped with its current time; the wall-clock wait ends early once the list holds something.
 */
#include "platform/kernel/host/outside_input.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/kernel/host/outside_input_internal.h"

namespace kernel::host {

namespace {

struct Call {
  sim::EventFn fn;
  void* arg;
};

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Call> calls;
};

Inbox& inbox() {
  static Inbox box;
  return box;
}

}  // namespace

void post_outside_input(sim::EventFn fn, void* arg) {
  Inbox& box = inbox();
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    box.calls.push_back(Call{fn, arg});
  }
  box.arrived.notify_all();
}

void cancel_outside_input(void* arg) {
  Inbox& box = inbox();
  std::lock_guard<std::mutex> lock(box.mutex);
  box.calls.erase(std::remove_if(box.calls.begin(), box.calls.end(), [arg](const Call& c) { return c.arg == arg; }),
                  box.calls.end());
}

bool take_outside_input(sim::Clock& clock) {
  Inbox& box = inbox();
  std::vector<Call> due;
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    // Swapping empties the inbox in one short step, so posting threads are not held up while the
    // event queue is filled.
    due.swap(box.calls);
  }
  for (const Call& c : due) clock.events().post(clock.now(), c.fn, c.arg);
  return !due.empty();
}

bool wait_wall_clock(std::chrono::steady_clock::time_point until) {
  Inbox& box = inbox();
  std::unique_lock<std::mutex> lock(box.mutex);
  // Tested before sleeping too, so a call posted earlier ends the wait at once.
  return box.arrived.wait_until(lock, until, [&box] { return !box.calls.empty(); });
}

}  // namespace kernel::host
