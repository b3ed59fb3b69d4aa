// Execution contexts of the host kernel: the stacks firmware threads and the interrupt
// context run on, and the user-space switch between them. Every context runs on the
// OS thread that drives the simulation (the controller), one at a time; a switch saves
// the callee-saved registers and the floating-point control state on the old stack and
// loads them from the new one, and tells AddressSanitizer about the change of stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/kernel.h"

namespace kernel::host {

// A stack on host memory: a no-access guard page below it, every word filled with
// kStackFill.
struct HostStack {
  uint8_t* mapping = nullptr;
  size_t mapping_size = 0;
  uint8_t* base = nullptr;
  size_t size = 0;

  bool allocate(size_t bytes);
  void release();
  StackView view() const { return StackView{base, size}; }
};

// A context that can be switched to: the stack pointer saved when it was switched
// away from, and the bounds of its stack for AddressSanitizer (filled in on the first
// switch away from it for the controller, whose stack the OS gave).
struct Context {
  void* saved_sp = nullptr;
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
};

using ContextEntry = void (*)(Context* self);

// Makes `context` start `entry(context)` on `stack` when first switched to. `entry`
// never returns: it loops or ends with `switch_for_good`.
void prepare_context(Context* context, const HostStack& stack, ContextEntry entry);

// Saves the running context in `from` and continues `to`; returns when something
// switches back to `from`.
void switch_context(Context* from, Context* to);

// As `switch_context` from a context that is never continued again.
[[noreturn]] void switch_for_good(Context* from, Context* to);

}  // namespace kernel::host
