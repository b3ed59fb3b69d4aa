// The Cortex-M4F port of the kernel: the thread switch in PendSV with lazy stacking of
// the floating-point registers, the first frame of a thread, the tickless time base on
// the 16-bit TIM4 at 1 MHz, and the start from the reset code.
//
// Time: TIM4 counts microseconds and wraps every 65.536 ms; its update interrupt
// counts the wraps, which make the upper bits of the 64-bit clock. The compare
// channel 1 interrupt fires at the earliest wait time-out or timer (never more than
// 65,534 us ahead, so the 16-bit compare is unambiguous): there is no periodic tick,
// except on a machine that asks for one (StartConfig::tick_hz), whose timer raises no
// compare interrupt and may not raise its update at the wrap: there SysTick's
// interrupt looks for what has come due, and the clock counts the wraps itself when it
// reads the counter (the tick reads it far more often than every 65 ms).
#include <new>

#include "platform/kernel/target/cortex_m4.h"
#include "platform/kernel/target/internal.h"
#include "platform/kernel/target/start.h"

namespace kernel::target {

const char* volatile g_halt_call = nullptr;
const char* volatile g_halt_reason = nullptr;
// Microseconds the idle thread has been on the processor since the start (with the
// handlers that ran meanwhile): the rest of the time threads ran. A debugger reads it
// (the emulator's benchmark of the main loop takes the processor's load from it).
volatile uint64_t g_idle_us = 0;

namespace {

// TIM4 and its clock enable.
constexpr uint32_t kTim4 = 0x40000800u;
constexpr uint32_t kTimCr1 = 0x00;
constexpr uint32_t kTimDier = 0x0C;
constexpr uint32_t kTimSr = 0x10;
constexpr uint32_t kTimEgr = 0x14;
constexpr uint32_t kTimCnt = 0x24;
constexpr uint32_t kTimPsc = 0x28;
constexpr uint32_t kTimArr = 0x2C;
constexpr uint32_t kTimCcr1 = 0x34;
constexpr uint32_t kTimUpdate = 1u << 0;  // UIE / UIF / UG
constexpr uint32_t kTimCompare1 = 1u << 1;  // CC1IE / CC1IF
constexpr uint32_t kTimEnable = 1u << 0;
constexpr uint32_t kRccApb1enr = 0x40023840u;
constexpr uint32_t kRccApb1Tim4 = 1u << 2;
constexpr uint32_t kTim4Irq = 30;

volatile uint32_t& tim4(uint32_t offset) { return core_register(kTim4 + offset); }

uint64_t g_wraps = 0;  // wraps of the 16-bit counter
uint64_t g_idle_since = 0;  // when the idle thread last came on the processor
bool g_ticking = false;  // SysTick's periodic tick ends the waits; TIM4 interrupts not
uint32_t g_last_low = 0;  // with the tick: the counter's last reading

// Words of the saved software frame: r4-r11 and the exception return value, then the
// hardware frame r0-r3, r12, lr, pc, xPSR.
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr uint32_t kXpsrThumb = 1u << 24;

[[noreturn]] void idle_loop() {
  __asm volatile("cpsie i" ::: "memory");
  request_pendsv();
  for (;;) {
    reap_ended_threads();
    __asm volatile("wfi");
  }
}

// The idle thread's record and stack: it only waits for interrupts and frees the
// areas of ended threads.
alignas(8) uint8_t g_idle_area[kThreadRecordSize + 512];

}  // namespace


namespace {

void count_idle_time(const Thread* previous, const Thread* next) {
  if (previous == next) return;
  const uint64_t now = time_now();
  if (previous == g_kernel.idle) g_idle_us = g_idle_us + (now - g_idle_since);
  if (next == g_kernel.idle) g_idle_since = now;
}

}  // namespace

namespace {

uint64_t tick_time_now() {
  const LockState state = sys_lock_save();
  const uint32_t low = tim4(kTimCnt) & 0xFFFFu;
  if (low < g_last_low) g_wraps++;
  g_last_low = low;
  const uint64_t now = (g_wraps << 16) | low;
  sys_lock_restore(state);
  return now;
}

}  // namespace

uint64_t time_now() {
  if (g_ticking) return tick_time_now();
  const LockState state = sys_lock_save();
  uint64_t wraps = g_wraps;
  uint32_t low = tim4(kTimCnt) & 0xFFFFu;
  if ((tim4(kTimSr) & kTimUpdate) != 0) {  // a wrap not yet counted by its interrupt
    low = tim4(kTimCnt) & 0xFFFFu;
    wraps++;
  }
  sys_lock_restore(state);
  return (wraps << 16) | low;
}

void program_alarm() {
  uint64_t due = 0;
  if (g_kernel.timeouts != nullptr) due = g_kernel.timeouts->wake_at;
  if (g_kernel.timers != nullptr && (due == 0 || TimerAccess::due(g_kernel.timers) < due)) {
    due = TimerAccess::due(g_kernel.timers);
  }
  if (g_ticking) return;
  if (due == 0) {
    tim4(kTimDier) = kTimUpdate;
    return;
  }
  tim4(kTimCcr1) = static_cast<uint32_t>(due & 0xFFFFu);
  tim4(kTimSr) = ~kTimCompare1;
  tim4(kTimDier) = kTimUpdate | kTimCompare1;
  if (time_now() >= due) irq_pend(kTim4Irq);  // passed while being set
}

void* initial_frame(Thread* t, void (*entry)(Thread*)) {
  uint32_t* top = reinterpret_cast<uint32_t*>(t->stack_base + t->stack_size);
  uint32_t* sp = top - 17;
  for (int i = 0; i < 8; i++) sp[i] = 0;  // r4-r11
  sp[8] = kExcReturnThreadPsp;
  sp[9] = reinterpret_cast<uint32_t>(t);  // r0: the thread
  sp[10] = sp[11] = sp[12] = sp[13] = 0;  // r1-r3, r12
  sp[14] = 0;                             // lr: the entry never returns
  sp[15] = reinterpret_cast<uint32_t>(entry) & ~1u;
  sp[16] = kXpsrThumb;
  return sp;
}

[[noreturn]] void start(ThreadFunction main, void* arg, size_t main_stack, Priority priority,
                        const StartConfig& config) {
  memory_init(config.main_ram, config.ccm_ram, config.core_base, config.core_size, 1);
  g_kernel.interrupt_stack = config.interrupt_stack;

  // Floating-point registers are stacked only when a handler uses them.
  core_register(kFpuFpccr) |= kFpccrAspen | kFpccrLspen;
  core_register(kScbShpr3) = (core_register(kScbShpr3) & 0xFF00FFFFu) | (uint32_t{kPendSvPriority} << 16);

  core_register(kRccApb1enr) |= kRccApb1Tim4;
  tim4(kTimCr1) = 0;
  tim4(kTimPsc) = config.timer_clock_hz / 1000000u - 1;
  tim4(kTimArr) = 0xFFFFu;
  tim4(kTimEgr) = kTimUpdate;  // loads the prescaler
  tim4(kTimSr) = 0;
  tim4(kTimDier) = kTimUpdate;
  tim4(kTimCr1) = kTimEnable;
  irq_enable(kTim4Irq, kKernelTimerPriority);
  if (config.tick_hz != 0) {
    g_ticking = true;
    tim4(kTimDier) = 0;
    irq_disable(kTim4Irq);
    core_register(kScbShpr3) = (core_register(kScbShpr3) & 0x00FFFFFFu) | (uint32_t{kKernelTimerPriority} << 24);
    core_register(kSysTickRvr) = config.systick_clock_hz / config.tick_hz - 1;
    core_register(kSysTickCvr) = 0;
    core_register(kSysTickCsr) = kSysTickEnable | kSysTickInterrupt | kSysTickProcessorClock;
  }

  Thread* idle = new (g_idle_area) Thread;
  idle->prio = idle->base = 0;
  idle->state = State::running;
  idle->stack_base = g_idle_area + kThreadRecordSize;
  idle->stack_size = sizeof(g_idle_area) - kThreadRecordSize;
  g_kernel.idle = g_kernel.current = idle;

  void* area = core_allocator().alloc(main_stack, 8);
  if (area == nullptr || create_thread(area, main_stack, "main", priority, main, arg) == nullptr) {
    halt("no memory for the main thread");
  }

  // The reset code's stack becomes the handlers' stack from its top again, and this
  // context goes on as the idle thread on its own stack.
  uint32_t* idle_top = reinterpret_cast<uint32_t*>(idle->stack_base + idle->stack_size);
  const uint8_t* handler_top = config.interrupt_stack.base + config.interrupt_stack.size;
  __asm volatile(
      "msr psp, %0\n"
      "movs r3, #2\n"  // thread mode on the process stack
      "msr control, r3\n"
      "isb\n"
      "msr msp, %1\n"
      "bx %2\n" ::"r"(idle_top),
      "r"(handler_top), "r"(reinterpret_cast<uint32_t>(idle_loop) | 1u)
      : "r3", "memory");
  __builtin_unreachable();
}

}  // namespace kernel::target

namespace kernel {

[[noreturn]] void halt(const char* reason) {
  __asm volatile("cpsid i" ::: "memory");
  target::g_halt_reason = reason;
  // A debugger finds the reason in g_halt_reason; without one the watchdog resets. (A
  // breakpoint instruction would turn into a hard fault when no debugger is attached.)
  for (;;) {
    __asm volatile("");
  }
}

uint16_t counter16() { return static_cast<uint16_t>(target::tim4(target::kTimCnt)); }

}  // namespace kernel

using kernel::target::g_kernel;

// Called by PendSV with the outgoing thread's stack pointer; returns the stack pointer
// of the thread to continue.
extern "C" void* kernel_switch(void* sp) {
  using namespace kernel::target;
  kernel::Thread* previous = g_kernel.current;
  previous->saved_sp = sp;
  kernel::Thread* next = choose_next();
  count_idle_time(previous, next);
  return next->saved_sp;
}

namespace kernel::target {
namespace {

// Ends every wait whose time-out has come and runs every due timer, earliest first
// (waits before timers at equal times). Under the system lock.
void expire_due() {
  for (;;) {
    const uint64_t now = time_now();
    kernel::Thread* t = g_kernel.timeouts;
    kernel::Timer* timer = g_kernel.timers;
    const bool wait_due = t != nullptr && t->wake_at <= now;
    const bool timer_due = timer != nullptr && kernel::TimerAccess::due(timer) <= now;
    if (wait_due && (!timer_due || t->wake_at <= kernel::TimerAccess::due(timer))) {
      g_kernel.timeouts = t->timeout_next;
      wait_timed_out(t);
    } else if (timer_due) {
      g_kernel.timers = kernel::TimerAccess::next(timer);
      kernel::TimerAccess::expire(timer);
    } else {
      break;
    }
  }
  program_alarm();
}

}  // namespace
}  // namespace kernel::target

// The alarm and wrap interrupt: counts a wrap, then ends what has come due.
extern "C" void TIM4_IRQHandler() {
  using namespace kernel::target;
  kernel::SysLock lock;
  const uint32_t status = tim4(kTimSr);
  if ((status & kTimUpdate) != 0) {
    tim4(kTimSr) = ~kTimUpdate;
    g_wraps++;
  }
  tim4(kTimSr) = ~kTimCompare1;
  expire_due();
}

// The periodic tick, where the machine asks for one: ends what has come due.
extern "C" void SysTick_Handler() {
  kernel::SysLock lock;
  kernel::target::expire_due();
}

// The thread switch. Saves r4-r11, the exception return value and, when the thread
// used the FPU (bit 4 of the return value clear), s16-s31 on the thread's stack; the
// hardware has stacked the rest (s0-s15 lazily, on first use of the FPU here).
extern "C" __attribute__((naked)) void PendSV_Handler() {
  __asm volatile(
      "mrs r0, psp\n"
      "isb\n"
      "tst lr, #0x10\n"
      "it eq\n"
      "vstmdbeq r0!, {s16-s31}\n"
      "stmdb r0!, {r4-r11, lr}\n"
      "mov r1, %[mask]\n"
      "msr basepri, r1\n"
      "isb\n"
      "bl kernel_switch\n"
      "ldmia r0!, {r4-r11, lr}\n"
      "tst lr, #0x10\n"
      "it eq\n"
      "vldmiaeq r0!, {s16-s31}\n"
      "msr psp, r0\n"
      "mov r1, #0\n"
      "msr basepri, r1\n"
      "isb\n"
      "bx lr\n" ::[mask] "i"(kernel::target::kKernelMaskPriority));
}
