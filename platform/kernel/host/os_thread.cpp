// OS side of the host kernel: stacks, the baton hand-over, thread start and CPU pinning.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/kernel/host/internal.h"

namespace kernel::host {

namespace {
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Batch threads do not preempt the waker when woken: a hand-over then costs one switch
// (the waker goes on to wait) instead of two.
void no_wakeup_preemption() {
  sched_param param{};
  sched_setscheduler(0, SCHED_BATCH, &param);
}

void* thread_entry(void* p) {
  Thread* t = static_cast<Thread*>(p);
  no_wakeup_preemption();
  if (setjmp(t->exit_jump) == 0) {
    t->await();
    if (t->terminate) longjmp(t->exit_jump, 1);
    t->fn(t->arg);
    end_running_thread();
  }
  return nullptr;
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
  if (mapping != nullptr) munmap(mapping, mapping_size);
  mapping = nullptr;
  base = nullptr;
}

void Context::wake() {
  go.store(1, std::memory_order_release);
  futex(&go, FUTEX_WAKE_PRIVATE, 1);
}

void Context::await() {
  while (go.exchange(0, std::memory_order_acquire) == 0) futex(&go, FUTEX_WAIT_PRIVATE, 0);
}

bool start_os_thread(Thread* t) {
  Kernel& k = *g_kernel;
  const size_t bytes = t->stack.size;
  if (!t->stack.allocate(bytes)) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, t->stack.base, t->stack.size);
  if (k.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(k.cpu, &set);
    pthread_attr_setaffinity_np(&attr, sizeof(set), &set);
  }
  const bool ok = pthread_create(&t->os, &attr, thread_entry, t) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) t->stack.release();
  return ok;
}

void pin_controller(Kernel& k) {
  k.cpu = -1;
  k.saved_policy = sched_getscheduler(0);
  sched_getparam(0, &k.saved_param);
  no_wakeup_preemption();
  if (!k.config.pin_cpu) return;
  if (pthread_getaffinity_np(pthread_self(), sizeof(k.saved_affinity), &k.saved_affinity) != 0) return;
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) k.cpu = cpu;
}

void unpin_controller(Kernel& k) {
  sched_setscheduler(0, k.saved_policy, &k.saved_param);
  if (k.cpu >= 0) pthread_setaffinity_np(pthread_self(), sizeof(k.saved_affinity), &k.saved_affinity);
}

namespace {
// Runs everything due, in (time, posting) order, then returns to the interrupted
// context. Kept out of line: it must not keep thread-local addresses across the
// switches, as successive entries come from different OS threads.
__attribute__((noinline)) void dispatch_due() {
  sim::DueEvent e;
  while (g_kernel->clock.events().pop_due(g_kernel->clock.now(), &e)) e.fn(e.arg);
}

void interrupt_main() {
  for (;;) {
    dispatch_due();
    swapcontext(&g_kernel->isr_context, g_kernel->isr_return);
  }
}
}  // namespace

void init_interrupt_context(Kernel& k) {
  getcontext(&k.isr_context);
  k.isr_context.uc_stack.ss_sp = k.isr_stack.base;
  k.isr_context.uc_stack.ss_size = k.isr_stack.size;
  k.isr_context.uc_link = nullptr;
  makecontext(&k.isr_context, interrupt_main, 0);
}

void run_interrupts() {
  Kernel& k = *g_kernel;
  k.isr = true;
  k.watched_isr.store(true, std::memory_order_relaxed);
  ucontext_t back;
  k.isr_return = &back;
  swapcontext(&back, &k.isr_context);
  k.isr = false;
  k.watched_isr.store(false, std::memory_order_relaxed);
}

}  // namespace kernel::host
