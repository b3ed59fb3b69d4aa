// CAN1 of the STM32F405, written directly.
#include "platform/mcu/bxcan.h"

namespace mcu::bxcan {

namespace {

// Gives its caller CAN1's registers by offset, the controller's clock and reset, and its transmit
// and two receive interrupts. enable_interrupts keeps the handlers in three pointers, which the
// vector entries at the end read and call. clock_enable has to come before register access,
// because a peripheral without its clock does not take writes.
constexpr uint32_t CAN1 = 0x40006400u;

constexpr uint32_t RCC = 0x40023800u;
constexpr uint32_t RCC_APB1RSTR = RCC + 0x20;
constexpr uint32_t RCC_APB1ENR = RCC + 0x40;
constexpr uint32_t RCC_APB1_CAN1 = 1u << 25;

constexpr uint32_t NVIC_ISER = 0xE000E100u;
constexpr uint32_t NVIC_IPR = 0xE000E400u;
constexpr uint8_t IRQ_CAN1_TX = 19;
constexpr uint8_t IRQ_CAN1_RX0 = 20;
constexpr uint8_t IRQ_CAN1_RX1 = 21;
// The processor implements the top 4 bits of each priority byte.
constexpr uint8_t PRIORITY_SHIFT = 4;

volatile uint32_t &reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

InterruptHandler tx_handler = nullptr;
InterruptHandler rx0_handler = nullptr;
InterruptHandler rx1_handler = nullptr;

void enable_irq(uint8_t irq, uint8_t priority)
{
    *reinterpret_cast<volatile uint8_t *>(NVIC_IPR + irq) = uint8_t(priority << PRIORITY_SHIFT);
    // Zeros written to this register have no effect, so no read is needed: interrupt 20 writes bit
    // 20 of the first word and leaves the others as they are.
    reg(NVIC_ISER + 4u * (irq / 32u)) = 1u << (irq % 32u);
}

void call(InterruptHandler handler)
{
    if (handler != nullptr) {
        handler();
    }
}

}  // namespace

uint32_t read(uint32_t offset)
{
    return reg(CAN1 + offset);
}

void write(uint32_t offset, uint32_t value)
{
    reg(CAN1 + offset) = value;
}

void clock_enable()
{
    reg(RCC_APB1ENR) |= RCC_APB1_CAN1;
}

void reset_pulse()
{
    reg(RCC_APB1RSTR) |= RCC_APB1_CAN1;
    // The controller stays in reset until the bit is cleared again, and its registers then hold
    // their reset values.
    reg(RCC_APB1RSTR) &= ~RCC_APB1_CAN1;
}

void enable_interrupts(uint8_t priority, InterruptHandler tx, InterruptHandler rx0, InterruptHandler rx1)
{
    // Handlers are stored first, as an interrupt may arrive as soon as it is enabled.
    tx_handler = tx;
    rx0_handler = rx0;
    rx1_handler = rx1;
    enable_irq(IRQ_CAN1_TX, priority);
    enable_irq(IRQ_CAN1_RX0, priority);
    enable_irq(IRQ_CAN1_RX1, priority);
}

}  // namespace mcu::bxcan

// The vector table's entries for CAN1.
extern "C" void CAN1_TX_IRQHandler()
{
    mcu::bxcan::call(mcu::bxcan::tx_handler);
}

extern "C" void CAN1_RX0_IRQHandler()
{
    mcu::bxcan::call(mcu::bxcan::rx0_handler);
}

extern "C" void CAN1_RX1_IRQHandler()
{
    mcu::bxcan::call(mcu::bxcan::rx1_handler);
}
