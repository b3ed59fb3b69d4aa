// The Cortex-M4F core registers the kernel uses: interrupt masking by priority, the
// pending bits of PendSV, the NVIC, SysTick and the floating-point context control.
#pragma once

#include <stdint.h>

namespace kernel::target {

inline volatile uint32_t& core_register(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

constexpr uint32_t kSysTickCsr = 0xE000E010u;
constexpr uint32_t kSysTickRvr = 0xE000E014u;
constexpr uint32_t kSysTickCvr = 0xE000E018u;
constexpr uint32_t kScbIcsr = 0xE000ED04u;
constexpr uint32_t kScbShpr3 = 0xE000ED20u;  // priorities of PendSV (bits 23:16) and SysTick
constexpr uint32_t kScbShpr2 = 0xE000ED1Cu;  // priority of SVCall (bits 31:24)
constexpr uint32_t kScbCpacr = 0xE000ED88u;
constexpr uint32_t kFpuFpccr = 0xE000EF34u;
constexpr uint32_t kNvicIser = 0xE000E100u;
constexpr uint32_t kNvicIcer = 0xE000E180u;
constexpr uint32_t kNvicIspr = 0xE000E200u;
constexpr uint32_t kNvicIcpr = 0xE000E280u;
constexpr uint32_t kNvicIpr = 0xE000E400u;

constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickProcessorClock = 1u << 2;
constexpr uint32_t kFpccrAspen = 1u << 31;   // the FPU context is stacked automatically
constexpr uint32_t kFpccrLspen = 1u << 30;   // lazily: space reserved, saved on first use

// The STM32F4 implements four priority bits: levels 0 (highest) to 15, in the top
// nibble of each priority byte.
constexpr uint8_t priority_level(uint8_t level) { return static_cast<uint8_t>(level << 4); }

// Levels 0 and 1 are for handlers that never call the kernel; they are never masked by
// the system lock. The lock masks level 2 and below.
constexpr uint8_t kKernelMaskPriority = priority_level(2);
// The kernel's own timer interrupt, the default for kernel-aware peripheral handlers,
// and PendSV, which switches threads once every other handler has returned.
constexpr uint8_t kKernelTimerPriority = priority_level(3);
constexpr uint8_t kDefaultIrqPriority = priority_level(6);
constexpr uint8_t kPendSvPriority = priority_level(15);

inline void set_basepri(uint32_t value) {
  __asm volatile("msr basepri, %0\n isb" ::"r"(value) : "memory");
}

inline uint32_t ipsr() {
  uint32_t value;
  __asm volatile("mrs %0, ipsr" : "=r"(value));
  return value & 0x1FFu;
}

inline void request_pendsv() {
  core_register(kScbIcsr) = kIcsrPendSvSet;
  __asm volatile("dsb\n isb" ::: "memory");
}

// Priority and enable of a peripheral interrupt by its position in the vector table.
inline void irq_enable(uint32_t irq, uint8_t priority) {
  *reinterpret_cast<volatile uint8_t*>(kNvicIpr + irq) = priority;
  core_register(kNvicIcpr + 4 * (irq / 32)) = 1u << (irq % 32);
  core_register(kNvicIser + 4 * (irq / 32)) = 1u << (irq % 32);
}

inline void irq_disable(uint32_t irq) { core_register(kNvicIcer + 4 * (irq / 32)) = 1u << (irq % 32); }

inline void irq_clear_pending(uint32_t irq) { core_register(kNvicIcpr + 4 * (irq / 32)) = 1u << (irq % 32); }

inline void irq_pend(uint32_t irq) { core_register(kNvicIspr + 4 * (irq / 32)) = 1u << (irq % 32); }

}  // namespace kernel::target
