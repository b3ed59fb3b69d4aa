// The reset code of the board: the floating-point unit on, the clock tree from the
// board definition's crystal, flash wait states and caches, __early_init, .data and
// .bss, the handlers' stack filled for its use measure, then the kernel, whose main
// thread runs __late_init, the static constructors and the firmware.
#include <cstddef>
#include <cstdint>

#include "board/common/board_init.h"
#include "board/hwdef.h"
#include "platform/kernel/target/start.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/target/registers.h"
#include "platform/mcu/target/spi_streams.h"
#include "platform/mcu/target/uart_pins.h"

extern "C" {
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __ccm_start[], __ccm_end[];
extern uint8_t __ram_free_start[], __ram_end[], __ccm_free_start[], __ccm_region_end[];
extern uint32_t __interrupt_stack_base[], __interrupt_stack_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

// The firmware's entry, run on the main thread.
void firmware_main();

namespace {

volatile uint32_t &reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

constexpr uint32_t SCB_VTOR = 0xE000ED08u;
constexpr uint32_t SCB_CPACR = 0xE000ED88u;
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

constexpr uint32_t RCC_CR = 0x40023800u;
constexpr uint32_t RCC_PLLCFGR = 0x40023804u;
constexpr uint32_t RCC_CFGR = 0x40023808u;
constexpr uint32_t RCC_APB1ENR = 0x40023840u;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
constexpr uint32_t RCC_PLLCFGR_SRC_HSE = 1u << 22;
constexpr uint32_t RCC_CFGR_SW_PLL = 2u << 0;
constexpr uint32_t RCC_CFGR_SWS_MASK = 3u << 2;
constexpr uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 5u << 10;
constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 4u << 13;
constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;
constexpr uint32_t PWR_CR = 0x40007000u;
constexpr uint32_t PWR_CR_VOS_SCALE1 = 1u << 14;
constexpr uint32_t FLASH_ACR = 0x40023C00u;
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;
constexpr uint32_t FLASH_ACR_LATENCY_MASK = 0xFu;

// The PLL's input divider makes 1 MHz from the crystal; its VCO runs at twice the core
// clock, which P divides by 2, and Q divides it to the USB's 48 MHz.
constexpr uint32_t PLL_M = hwdef::OSCILLATOR_HZ / 1000000u;
constexpr uint32_t PLL_N = 2u * hwdef::SYSTEM_CLOCK_HZ / 1000000u;
constexpr uint32_t PLL_Q = 2u * hwdef::SYSTEM_CLOCK_HZ / 48000000u;
static_assert(hwdef::OSCILLATOR_HZ == 0 || (PLL_M >= 2 && PLL_M <= 63), "crystal outside the PLL's range");
static_assert(hwdef::OSCILLATOR_HZ == 0 || (PLL_N >= 192 && PLL_N <= 432 && 2u * hwdef::SYSTEM_CLOCK_HZ == 48000000u * PLL_Q),
              "core clock the PLL cannot make with a 48 MHz USB clock");
// Flash wait states at 2.7-3.6 V: one per 30 MHz of core clock.
constexpr uint32_t FLASH_WAIT_STATES = (hwdef::SYSTEM_CLOCK_HZ - 1) / 30000000u;

// The crystal, the PLL and the bus dividers (AHB 1, APB1 4, APB2 2); a board without a
// crystal keeps the internal oscillator.
void clock_init()
{
    reg(FLASH_ACR) = (reg(FLASH_ACR) & ~FLASH_ACR_LATENCY_MASK) | FLASH_WAIT_STATES | FLASH_ACR_PRFTEN |
                     FLASH_ACR_ICEN | FLASH_ACR_DCEN;
    if (hwdef::OSCILLATOR_HZ == 0) {
        return;
    }
    reg(RCC_APB1ENR) |= RCC_APB1ENR_PWREN;
    reg(PWR_CR) |= PWR_CR_VOS_SCALE1;
    reg(RCC_CR) |= RCC_CR_HSEON;
    while ((reg(RCC_CR) & RCC_CR_HSERDY) == 0) {
    }
    reg(RCC_PLLCFGR) = PLL_M | (PLL_N << 6) | (0u << 16) | RCC_PLLCFGR_SRC_HSE | (PLL_Q << 24);
    reg(RCC_CR) |= RCC_CR_PLLON;
    while ((reg(RCC_CR) & RCC_CR_PLLRDY) == 0) {
    }
    reg(RCC_CFGR) = RCC_CFGR_PPRE1_DIV4 | RCC_CFGR_PPRE2_DIV2 | RCC_CFGR_SW_PLL;
    while ((reg(RCC_CFGR) & RCC_CFGR_SWS_MASK) != RCC_CFGR_SWS_PLL) {
    }
}

// The bus clocks: without the PLL every divider stays at 1; the timers on a divided
// bus run at twice its clock.
constexpr mcu::target::BusClocks bus_clocks()
{
    if (hwdef::OSCILLATOR_HZ == 0) {
        return {hwdef::SYSTEM_CLOCK_HZ, hwdef::SYSTEM_CLOCK_HZ, hwdef::SYSTEM_CLOCK_HZ, hwdef::SYSTEM_CLOCK_HZ};
    }
    return {hwdef::SYSTEM_CLOCK_HZ / 4, hwdef::SYSTEM_CLOCK_HZ / 2, hwdef::SYSTEM_CLOCK_HZ / 2,
            hwdef::SYSTEM_CLOCK_HZ};
}

void fill(uint32_t *from, uint32_t *to, uint32_t value)
{
    while (from < to) {
        *from++ = value;
    }
}

// The serial ports' pads, for the drivers that switch them between the unit and GPIO;
// the alternate function is the one the start-up configuration gave the pad.
void register_uart_pins()
{
    for (const hwdef::SerialPort &port : hwdef::SERIAL_PORTS) {
        if (port.usb) {
            continue;
        }
        const mcu::Line lines[2] = {port.tx_line, port.rx_line};
        const mcu::uart::Pin pins[2] = {mcu::uart::Pin::tx, mcu::uart::Pin::rx};
        for (int i = 0; i < 2; i++) {
            if (lines[i] != mcu::kNoLine) {
                const uint32_t af = (mcu::line_read_mode(lines[i]) & mcu::MODE_AF_MASK) >> mcu::MODE_AF_SHIFT;
                mcu::uart::set_pin_line(port.hw_number, pins[i], lines[i], uint8_t(af));
            }
        }
    }
}

void register_spi_streams()
{
    for (const hwdef::SpiBus &bus : hwdef::SPI_BUSES) {
        mcu::set_spi_streams(bus.controller, mcu::SpiStreams{bus.dma_rx, bus.dma_tx});
    }
}

void main_thread(void *)
{
    __late_init();
    for (void (**ctor)() = __init_array_start; ctor < __init_array_end; ctor++) {
        (*ctor)();
    }
    firmware_main();
}

}  // namespace

extern "C" [[noreturn]] void Reset_Handler()
{
    __asm volatile("cpsid i" ::: "memory");
    reg(SCB_VTOR) = hwdef::APPLICATION_ADDRESS;  // the vector table opens the application
    reg(SCB_CPACR) |= CPACR_CP10_CP11_FULL;
    __asm volatile("dsb\n isb" ::: "memory");
    clock_init();
    __early_init();

    const uint32_t *load = __data_load;
    for (uint32_t *word = __data_start; word < __data_end; word++) {
        *word = *load++;
    }
    fill(__bss_start, __bss_end, 0);
    fill(__ccm_start, __ccm_end, 0);
    // The handlers' stack below the running frame: the reset code runs on its top.
    uint32_t *sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    fill(__interrupt_stack_base, sp - 16, kernel::kStackFill);

    mcu::target::set_bus_clocks(bus_clocks());
    register_uart_pins();
    register_spi_streams();
    kernel::target::StartConfig config;
    config.timer_clock_hz = hwdef::TIM4_CLOCK_HZ;
    config.tick_hz = hwdef::KERNEL_TICK_HZ;
    config.systick_clock_hz = hwdef::SYSTICK_CLOCK_HZ;
    config.main_ram = kernel::MemoryRegion{reinterpret_cast<uint8_t *>(0x20000000u), hwdef::RAM_KB * 1024u};
    config.ccm_ram = kernel::MemoryRegion{__ccm_free_start, size_t(__ccm_region_end - __ccm_free_start)};
    config.core_base = __ram_free_start;
    config.core_size = size_t(__ram_end - __ram_free_start);
    config.interrupt_stack = kernel::StackView{reinterpret_cast<const uint8_t *>(__interrupt_stack_base),
                                               size_t(reinterpret_cast<uint8_t *>(__interrupt_stack_end) -
                                                      reinterpret_cast<uint8_t *>(__interrupt_stack_base))};
    kernel::target::start(main_thread, nullptr, hwdef::MAIN_STACK, 128, config);
}
