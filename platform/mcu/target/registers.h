// Access to the STM32F405's peripheral registers and the DMA streams' register layout,
// shared by the register code of the drivers.
#pragma once

#include <stdint.h>

namespace mcu::target {

inline volatile uint32_t &reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

constexpr uint32_t RCC_AHB1ENR = 0x40023830u;
constexpr uint32_t RCC_APB1ENR = 0x40023840u;
constexpr uint32_t RCC_APB2ENR = 0x40023844u;

// DMA streams: ids 0-7 on DMA1, 8-15 on DMA2.
inline uint32_t dma_base(uint8_t stream_id)
{
    return stream_id < 8 ? 0x40026000u : 0x40026400u;
}
inline uint32_t stream_register(uint8_t stream_id, uint32_t offset)
{
    return dma_base(stream_id) + 0x10 + 0x18 * (stream_id % 8) + offset;
}
constexpr uint32_t S_CR = 0x00;
constexpr uint32_t S_NDTR = 0x04;
constexpr uint32_t S_PAR = 0x08;
constexpr uint32_t S_M0AR = 0x0C;
constexpr uint32_t S_FCR = 0x14;
constexpr uint32_t S_CR_EN = 1u << 0;
constexpr uint32_t S_CR_TEIE = 1u << 2;
constexpr uint32_t S_CR_TCIE = 1u << 4;
constexpr uint32_t S_CR_MEM_TO_PERIPH = 1u << 6;
constexpr uint32_t S_CR_MINC = 1u << 10;
constexpr uint32_t S_CR_PSIZE_WORD = 2u << 11;
constexpr uint32_t S_CR_MSIZE_WORD = 2u << 13;
constexpr uint32_t S_CR_PL_HIGH = 2u << 16;
constexpr uint32_t S_CR_PL_VERY_HIGH = 3u << 16;
constexpr uint32_t S_CR_CHSEL_SHIFT = 25;
constexpr uint32_t S_FCR_DMDIS = 1u << 2;
constexpr uint32_t S_FCR_FTH_FULL = 3u << 0;

// Flags of a stream in its controller's status and clear registers: streams 0-3 in the
// low pair, 4-7 in the high pair, six bits apart within a half word.
constexpr uint32_t STREAM_FLAG_TC = 1u << 5;
constexpr uint32_t STREAM_FLAG_TE = 1u << 3;
constexpr uint32_t STREAM_FLAGS_ALL = 0x3Du;
inline uint8_t stream_flag_shift(uint8_t stream_id)
{
    static constexpr uint8_t shift[4] = {0, 6, 16, 22};
    return shift[stream_id % 4];
}
inline uint32_t stream_flags(uint8_t stream_id)
{
    const uint32_t status = dma_base(stream_id) + ((stream_id % 8) < 4 ? 0x00 : 0x04);
    return (reg(status) >> stream_flag_shift(stream_id)) & STREAM_FLAGS_ALL;
}
inline void clear_stream_flags(uint8_t stream_id)
{
    const uint32_t clear = dma_base(stream_id) + ((stream_id % 8) < 4 ? 0x08 : 0x0C);
    reg(clear) = STREAM_FLAGS_ALL << stream_flag_shift(stream_id);
}
// Disables a stream and waits until it has let go of the bus.
inline void stream_disable(uint8_t stream_id)
{
    reg(stream_register(stream_id, S_CR)) &= ~S_CR_EN;
    while ((reg(stream_register(stream_id, S_CR)) & S_CR_EN) != 0) {
    }
}

}  // namespace mcu::target

namespace mcu::target {

// The bus clocks the reset code set up; the drivers derive baud rates and timer
// frequencies from them.
struct BusClocks {
    uint32_t apb1_hz;
    uint32_t apb2_hz;
    uint32_t apb1_timer_hz;  // twice the bus clock when the bus is divided
    uint32_t apb2_timer_hz;
};
void set_bus_clocks(const BusClocks &clocks);
const BusClocks &bus_clocks();

}  // namespace mcu::target
