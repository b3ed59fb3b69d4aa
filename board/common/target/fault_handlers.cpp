// The processor's fault vectors. Each records the fault for the next boot and stops; the
// independent watchdog, when it runs, then resets the processor.
#include <cstdint>

#include "board/common/fault_record.h"

namespace {

constexpr uintptr_t SCB_ICSR = 0xE000ED04;
constexpr uintptr_t SCB_MMFAR = 0xE000ED34;
constexpr uintptr_t SCB_BFAR = 0xE000ED38;

uint32_t read_register(uintptr_t address)
{
    return *reinterpret_cast<volatile const uint32_t *>(address);
}

uint8_t exception_number()
{
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return uint8_t(ipsr & 0xFF);
}

// The link register of the faulting code: word 5 of the exception frame on the process stack.
uint32_t faulting_link_register()
{
    const uint32_t *frame;
    __asm volatile("mrs %0, psp" : "=r"(frame));
    return frame[5];
}

[[noreturn]] void spin()
{
    for (;;) {
        __asm volatile("");
    }
}

[[noreturn]] void stop_after_fault(uint16_t line, uint32_t address)
{
    save_fault_watchdog(line, exception_number(), address, faulting_link_register());
    spin();
}

}  // namespace

uint32_t fault_icsr()
{
    return read_register(SCB_ICSR);
}

extern "C" {

void HardFault_Handler()
{
    stop_after_fault(FAULT_LINE_HARD, read_register(SCB_BFAR));
}

void UsageFault_Handler()
{
    stop_after_fault(FAULT_LINE_USAGE, read_register(SCB_BFAR));
}

void MemManage_Handler()
{
    stop_after_fault(FAULT_LINE_MEMORY, read_register(SCB_MMFAR));
}

void NMI_Handler()
{
    spin();
}

void __cxa_pure_virtual()
{
    spin();
}

}  // extern "C"
