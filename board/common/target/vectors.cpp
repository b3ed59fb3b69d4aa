// The processor's vector table, placed first in the application's flash by the linker
// script. Every handler the firmware does not define falls through to one that stops:
// an interrupt without a handler is a programming error, and the watchdog then resets.
#include <cstdint>

extern "C" {

// A linker script symbol, not a real array: only its address means anything. It is one past the
// top of the handlers' stack, which is right for a Cortex-M stack, since a push lowers the pointer
// before it stores.
extern uint32_t __interrupt_stack_end[];
void Reset_Handler();

// Not returning keeps the processor inside the exception, so the active exception number still
// tells which vector was taken. Interrupts of the same or lower priority stay blocked meanwhile; a
// more urgent one can still preempt the loop.
void Unused_Handler()
{
    for (;;) {
        // An empty loop without side effects may be removed by a C++ compiler; the volatile asm
        // statement makes it one that must stay.
        __asm volatile("");
    }
}

void NMI_Handler() __attribute__((weak, alias("Unused_Handler")));
// This fault and the MemManage and UsageFault ones are defined in fault_handlers.cpp, which
// records the fault before stopping.
void HardFault_Handler() __attribute__((weak, alias("Unused_Handler")));
void MemManage_Handler() __attribute__((weak, alias("Unused_Handler")));
// On Cortex-M a bus fault arrives here only when its handler is enabled in the system control
// block; otherwise it escalates to HardFault.
void BusFault_Handler() __attribute__((weak, alias("Unused_Handler")));
void UsageFault_Handler() __attribute__((weak, alias("Unused_Handler")));
void SVC_Handler() __attribute__((weak, alias("Unused_Handler")));
void DebugMon_Handler() __attribute__((weak, alias("Unused_Handler")));
void PendSV_Handler() __attribute__((weak, alias("Unused_Handler")));
void SysTick_Handler() __attribute__((weak, alias("Unused_Handler")));
// The chip's own interrupts begin here with number 0, after the 15 processor exceptions. Their
// order is fixed by the chip, and the table below must follow it.
void WWDG_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void PVD_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TAMP_STAMP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void RTC_WKUP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void FLASH_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void RCC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI0_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI4_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// Streams 0 to 6 of DMA1 are interrupts 11 to 17, but stream 7 is number 47, so a stream's
// interrupt cannot be found by adding to the first.
void DMA1_Stream0_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream4_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream5_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream6_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void ADC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN1_TX_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN1_RX0_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN1_RX1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN1_SCE_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// One handler serves five lines and has to look at the pending bits to learn which of them fired.
void EXTI9_5_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// TIM1 shares three of its vectors with TIM9, TIM10 and TIM11. Only one definition of each name
// can exist, so drivers for both timers of a pair must meet in one handler.
void TIM1_BRK_TIM9_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM1_UP_TIM10_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM1_TRG_COM_TIM11_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM1_CC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// Interrupt 30, hence handlers[45] and byte offset (16 + 30) * 4 = 184 in the table.
void TIM4_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// Events and errors of an I2C unit arrive on separate vectors; a driver that enables both kinds
// needs both handlers.
void I2C1_EV_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void I2C1_ER_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void I2C2_EV_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void I2C2_ER_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void SPI1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void SPI2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void USART1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void USART2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void USART3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void EXTI15_10_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void RTC_Alarm_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_FS_WKUP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// TIM8 is paired in the same way with TIM12, TIM13 and TIM14, while its capture/compare vector is
// its own.
void TIM8_BRK_TIM12_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM8_UP_TIM13_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM8_TRG_COM_TIM14_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM8_CC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA1_Stream7_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void FSMC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void SDIO_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM5_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void SPI3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void UART4_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void UART5_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// Shared by TIM6 and the DAC.
void TIM6_DAC_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void TIM7_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// DMA2 is split as well: streams 0 to 4 are interrupts 56 to 60, and streams 5 to 7 are 68 to 70.
void DMA2_Stream0_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream2_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream3_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream4_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void ETH_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void ETH_WKUP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN2_TX_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN2_RX0_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN2_RX1_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CAN2_SCE_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_FS_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream5_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream6_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DMA2_Stream7_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void USART6_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void I2C3_EV_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void I2C3_ER_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_HS_EP1_OUT_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_HS_EP1_IN_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_HS_WKUP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void OTG_HS_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void DCMI_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void CRYP_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
void HASH_RNG_IRQHandler() __attribute__((weak, alias("Unused_Handler")));
// The last interrupt, number 81, which makes the 82 counted in VectorTable.
void FPU_IRQHandler() __attribute__((weak, alias("Unused_Handler")));

// The initial stack pointer, then the handlers by exception number.
struct VectorTable {
    // The processor's table format wants the stack pointer in the first word and the reset entry
    // in the second, so this member must stay first.
    uint32_t *initial_stack;
    // Exception n is at handlers[n - 1] and interrupt k at handlers[15 + k]. With the stack word
    // the table is 98 words, or 392 bytes.
    void (*handlers[15 + 82])();
};

// No code refers to this constant, so `used` keeps the compiler from dropping it, and the section
// name lets the linker script place it where Reset_Handler points the vector table register. The
// null entries are exception numbers 7 to 10 and 13, which the processor reserves. They must stay:
// leaving out one entry still compiles, with a null at the end, but moves every later handler to
// the wrong number. An entry too many is a compile error.
__attribute__((section(".vectors"), used)) const VectorTable vector_table = {
    __interrupt_stack_end,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
        WWDG_IRQHandler,
        PVD_IRQHandler,
        TAMP_STAMP_IRQHandler,
        RTC_WKUP_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,
        DMA1_Stream0_IRQHandler,
        DMA1_Stream1_IRQHandler,
        DMA1_Stream2_IRQHandler,
        DMA1_Stream3_IRQHandler,
        DMA1_Stream4_IRQHandler,
        DMA1_Stream5_IRQHandler,
        DMA1_Stream6_IRQHandler,
        ADC_IRQHandler,
        CAN1_TX_IRQHandler,
        CAN1_RX0_IRQHandler,
        CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,
        EXTI9_5_IRQHandler,
        TIM1_BRK_TIM9_IRQHandler,
        TIM1_UP_TIM10_IRQHandler,
        TIM1_TRG_COM_TIM11_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        USART3_IRQHandler,
        EXTI15_10_IRQHandler,
        RTC_Alarm_IRQHandler,
        OTG_FS_WKUP_IRQHandler,
        TIM8_BRK_TIM12_IRQHandler,
        TIM8_UP_TIM13_IRQHandler,
        TIM8_TRG_COM_TIM14_IRQHandler,
        TIM8_CC_IRQHandler,
        DMA1_Stream7_IRQHandler,
        FSMC_IRQHandler,
        SDIO_IRQHandler,
        TIM5_IRQHandler,
        SPI3_IRQHandler,
        UART4_IRQHandler,
        UART5_IRQHandler,
        TIM6_DAC_IRQHandler,
        TIM7_IRQHandler,
        DMA2_Stream0_IRQHandler,
        DMA2_Stream1_IRQHandler,
        DMA2_Stream2_IRQHandler,
        DMA2_Stream3_IRQHandler,
        DMA2_Stream4_IRQHandler,
        ETH_IRQHandler,
        ETH_WKUP_IRQHandler,
        CAN2_TX_IRQHandler,
        CAN2_RX0_IRQHandler,
        CAN2_RX1_IRQHandler,
        CAN2_SCE_IRQHandler,
        OTG_FS_IRQHandler,
        DMA2_Stream5_IRQHandler,
        DMA2_Stream6_IRQHandler,
        DMA2_Stream7_IRQHandler,
        USART6_IRQHandler,
        I2C3_EV_IRQHandler,
        I2C3_ER_IRQHandler,
        OTG_HS_EP1_OUT_IRQHandler,
        OTG_HS_EP1_IN_IRQHandler,
        OTG_HS_WKUP_IRQHandler,
        OTG_HS_IRQHandler,
        DCMI_IRQHandler,
        CRYP_IRQHandler,
        HASH_RNG_IRQHandler,
        FPU_IRQHandler,
    },
};

}  // extern "C"
