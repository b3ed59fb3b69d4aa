// Host stacks and the user-space switch between contexts (context.h).
#include "platform/kernel/host/context.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define RAVIRI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVIRI_ASAN 1
#endif
#endif

#ifdef RAVIRI_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the host kernel's context switch is written for x86-64"
#endif

// raviri_switch_stack(save_sp, load_sp): pushes the callee-saved registers and the
// SSE and x87 control words, stores the stack pointer in *save_sp, loads load_sp and
// pops the same from there. A new context's first frame returns into
// raviri_context_start, which calls r13(r12, r14) and must never come back.
extern "C" void raviri_switch_stack(void** save_sp, void* load_sp);
extern "C" void raviri_context_start();

asm(R"(
  .pushsection .text
  .p2align 4
  .globl raviri_switch_stack
  .hidden raviri_switch_stack
  .type raviri_switch_stack, @function
raviri_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size raviri_switch_stack, .-raviri_switch_stack

  .p2align 4
  .globl raviri_context_start
  .hidden raviri_context_start
  .type raviri_context_start, @function
raviri_context_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  movq %r14, %rsi
  callq *%r13
  ud2
  .cfi_endproc
  .size raviri_context_start, .-raviri_context_start
  .popsection
)");

namespace kernel::host {

namespace {
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The first frame of a new context, as raviri_switch_stack pops it.
struct FirstFrame {
  uint32_t mxcsr;
  uint16_t x87_control;
  uint16_t unused;
  uint64_t r15, r14, r13, r12, rbx, rbp;
  void (*return_to)();
  uint64_t padding[2];  // the entry call then finds the stack 16-byte aligned
};
static_assert(sizeof(FirstFrame) == 80, "frame as raviri_switch_stack pops it");
constexpr uint32_t kInitialMxcsr = 0x1F80;     // all exceptions masked, round to nearest
constexpr uint16_t kInitialX87Control = 0x037F;

// The context being left by the switch in progress.
Context* g_leaving = nullptr;

void starting_switch(void** fake_stack, const Context* to) {
#ifdef RAVIRI_ASAN
  __sanitizer_start_switch_fiber(fake_stack, to->stack_bottom, to->stack_size);
#else
  (void)fake_stack;
  (void)to;
#endif
}

void finished_switch(void* fake_stack) {
#ifdef RAVIRI_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  g_leaving->stack_bottom = bottom;
  g_leaving->stack_size = size;
#else
  (void)fake_stack;
#endif
}

void begin_context(Context* self, ContextEntry entry) {
  finished_switch(nullptr);
  entry(self);
  __builtin_trap();  // entries end with switch_for_good
}
}  // namespace

bool HostStack::allocate(size_t bytes) {
  const size_t page = page_size();
  size = (bytes + page - 1) / page * page;
  mapping_size = size + page;
  void* m = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    mapping = nullptr;
    return false;
  }
  mapping = static_cast<uint8_t*>(m);
  mprotect(mapping, page, PROT_NONE);  // overflow faults instead of corrupting memory
  base = mapping + page;
  uint32_t* word = reinterpret_cast<uint32_t*>(base);
  for (size_t i = 0; i < size / sizeof(uint32_t); i++) word[i] = kStackFill;
  return true;
}

void HostStack::release() {
  if (mapping == nullptr) return;
#ifdef RAVIRI_ASAN
  // A context left suspended keeps its frames' poisoning; the pages may come back.
  ASAN_UNPOISON_MEMORY_REGION(base, size);
#endif
  munmap(mapping, mapping_size);
  mapping = nullptr;
  base = nullptr;
}

void prepare_context(Context* context, const HostStack& stack, ContextEntry entry) {
  auto* frame = reinterpret_cast<FirstFrame*>(stack.base + stack.size) - 1;
  *frame = FirstFrame{};
  frame->mxcsr = kInitialMxcsr;
  frame->x87_control = kInitialX87Control;
  frame->r12 = reinterpret_cast<uint64_t>(context);
  frame->r13 = reinterpret_cast<uint64_t>(&begin_context);
  frame->r14 = reinterpret_cast<uint64_t>(entry);
  frame->return_to = raviri_context_start;
  context->saved_sp = frame;
  context->stack_bottom = stack.base;
  context->stack_size = stack.size;
}

void switch_context(Context* from, Context* to) {
  void* fake_stack = nullptr;
  starting_switch(&fake_stack, to);
  g_leaving = from;
  raviri_switch_stack(&from->saved_sp, to->saved_sp);
  finished_switch(fake_stack);
}

void switch_for_good(Context* from, Context* to) {
  starting_switch(nullptr, to);
  g_leaving = from;
  raviri_switch_stack(&from->saved_sp, to->saved_sp);
  __builtin_trap();  // nothing switches back to it
}

}  // namespace kernel::host
