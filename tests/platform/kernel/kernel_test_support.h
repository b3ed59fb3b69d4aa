// Helpers for kernel tests: threads from lambdas and a time-stamped trace.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace kernel::testing {

class Threads {
 public:
  // A thread running `body`, its working area from the main heap.
  Thread* spawn(const char* name, Priority priority, std::function<void()> body,
                size_t working_area = 1024) {
    bodies_.push_back(std::move(body));
    return create_thread_from_heap(nullptr, working_area, name, priority, run, &bodies_.back());
  }

 private:
  static void run(void* p) { (*static_cast<std::function<void()>*>(p))(); }
  std::deque<std::function<void()>> bodies_;
};

class Trace {
 public:
  // Adds "<time> <text>".
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char line[200];
    snprintf(line, sizeof(line), "%llu %s", static_cast<unsigned long long>(host::clock().now()), text);
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

}  // namespace kernel::testing
