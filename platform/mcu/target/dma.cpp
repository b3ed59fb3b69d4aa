// The STM32F405's DMA streams, written from the stream registers: byte transfers
// between a peripheral's data register and memory, the peripheral found from the
// stream and channel of the request, completion and error interrupts.
#include "platform/mcu/dma.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/target/registers.h"

namespace mcu::dma {

using namespace mcu::target;

namespace {

constexpr uint32_t RCC_AHB1ENR_DMA1 = 1u << 21;
constexpr uint32_t RCC_AHB1ENR_DMA2 = 1u << 22;

// The data registers of the peripherals that move bytes by DMA.
constexpr uint32_t USART1_DR = 0x40011004u;
constexpr uint32_t USART2_DR = 0x40004404u;
constexpr uint32_t USART3_DR = 0x40004804u;
constexpr uint32_t UART4_DR = 0x40004C04u;
constexpr uint32_t UART5_DR = 0x40005004u;
constexpr uint32_t USART6_DR = 0x40011404u;

// Which request a stream serves on a channel, for the requests whose users start
// transfers through this driver (the serial ports).
struct Request {
    uint8_t stream_id;
    uint8_t channel;
    uint32_t data_register;
};
constexpr Request kRequests[] = {
    {stream_id(1, 0), 4, UART5_DR},  {stream_id(1, 1), 4, USART3_DR}, {stream_id(1, 2), 4, UART4_DR},
    {stream_id(1, 3), 4, USART3_DR}, {stream_id(1, 4), 4, UART4_DR},  {stream_id(1, 4), 7, USART3_DR},
    {stream_id(1, 5), 4, USART2_DR}, {stream_id(1, 6), 4, USART2_DR}, {stream_id(1, 7), 4, UART5_DR},
    {stream_id(2, 1), 5, USART6_DR}, {stream_id(2, 2), 4, USART1_DR}, {stream_id(2, 2), 5, USART6_DR},
    {stream_id(2, 5), 4, USART1_DR}, {stream_id(2, 6), 5, USART6_DR}, {stream_id(2, 7), 4, USART1_DR},
    {stream_id(2, 7), 5, USART6_DR},
};

uint32_t data_register_of(uint8_t id, uint8_t channel)
{
    for (const Request &r : kRequests) {
        if (r.stream_id == id && r.channel == channel) {
            return r.data_register;
        }
    }
    kernel::halt("DMA request without a peripheral");
}

// Interrupt numbers of the streams.
constexpr uint8_t kIrq[kStreamCount] = {11, 12, 13, 14, 15, 16, 17, 47, 56, 57, 58, 59, 60, 68, 69, 70};

struct Stream {
    Handler handler = nullptr;
    void *arg = nullptr;
    bool allocated = false;
};
Stream streams[kStreamCount];

void on_interrupt(uint8_t id)
{
    const uint32_t flags = stream_flags(id);
    clear_stream_flags(id);
    uint32_t causes = 0;
    if ((flags & STREAM_FLAG_TC) != 0) {
        causes |= kComplete;
    }
    if ((flags & STREAM_FLAG_TE) != 0) {
        causes |= kError;
    }
    const Stream &s = streams[id];
    if (causes != 0 && s.handler != nullptr) {
        s.handler(s.arg, causes);
    }
}

}  // namespace

bool allocate(uint8_t stream, uint8_t irq_priority, Handler handler, void *arg)
{
    if (stream >= kStreamCount) {
        return false;
    }
    kernel::SysLock lock;
    Stream &s = streams[stream];
    if (s.allocated) {
        return false;
    }
    s = Stream{handler, arg, true};
    reg(RCC_AHB1ENR) |= stream < 8 ? RCC_AHB1ENR_DMA1 : RCC_AHB1ENR_DMA2;
    stream_disable(stream);
    clear_stream_flags(stream);
    // Handlers of DMA streams call the kernel: never above its mask.
    const uint8_t level = irq_priority < 2 ? 2 : (irq_priority > 15 ? 15 : irq_priority);
    kernel::target::irq_enable(kIrq[stream], kernel::target::priority_level(level));
    return true;
}

void release(uint8_t stream)
{
    if (stream >= kStreamCount) {
        return;
    }
    kernel::SysLock lock;
    stream_disable(stream);
    clear_stream_flags(stream);
    kernel::target::irq_disable(kIrq[stream]);
    streams[stream] = Stream{};
}

bool allocated(uint8_t stream)
{
    return stream < kStreamCount && streams[stream].allocated;
}

void start(uint8_t stream, const Transfer &transfer)
{
    if (stream >= kStreamCount) {
        return;
    }
    reg(stream_register(stream, S_PAR)) = data_register_of(stream, transfer.channel);
    reg(stream_register(stream, S_M0AR)) = uint32_t(reinterpret_cast<uintptr_t>(transfer.memory));
    reg(stream_register(stream, S_NDTR)) = transfer.count;
    reg(stream_register(stream, S_FCR)) = 0;  // direct mode: each byte as the peripheral asks
    uint32_t cr = (uint32_t(transfer.channel & 7u) << S_CR_CHSEL_SHIFT) | S_CR_PL_HIGH | S_CR_MINC | S_CR_EN;
    if (transfer.direction == Direction::memory_to_peripheral) {
        cr |= S_CR_MEM_TO_PERIPH;
    }
    if (transfer.irq_complete) {
        cr |= S_CR_TCIE;
    }
    if (transfer.irq_error) {
        cr |= S_CR_TEIE;
    }
    clear_stream_flags(stream);
    reg(stream_register(stream, S_CR)) = cr;
}

// Disabling a running stream sets its transfer-complete flag, so the handler sees
// the early stop as a completion with the count left in NDTR.
void stop(uint8_t stream)
{
    if (stream < kStreamCount) {
        stream_disable(stream);
    }
}

bool enabled(uint8_t stream)
{
    return stream < kStreamCount && (reg(stream_register(stream, S_CR)) & S_CR_EN) != 0;
}

uint16_t remaining(uint8_t stream)
{
    return stream < kStreamCount ? uint16_t(reg(stream_register(stream, S_NDTR))) : 0;
}

void clear_flags(uint8_t stream)
{
    if (stream < kStreamCount) {
        clear_stream_flags(stream);
        kernel::target::irq_clear_pending(kIrq[stream]);
    }
}

}  // namespace mcu::dma

// The streams' interrupt vectors.
extern "C" {
void DMA1_Stream0_IRQHandler() { mcu::dma::on_interrupt(0); }
void DMA1_Stream1_IRQHandler() { mcu::dma::on_interrupt(1); }
void DMA1_Stream2_IRQHandler() { mcu::dma::on_interrupt(2); }
void DMA1_Stream3_IRQHandler() { mcu::dma::on_interrupt(3); }
void DMA1_Stream4_IRQHandler() { mcu::dma::on_interrupt(4); }
void DMA1_Stream5_IRQHandler() { mcu::dma::on_interrupt(5); }
void DMA1_Stream6_IRQHandler() { mcu::dma::on_interrupt(6); }
void DMA1_Stream7_IRQHandler() { mcu::dma::on_interrupt(7); }
void DMA2_Stream0_IRQHandler() { mcu::dma::on_interrupt(8); }
void DMA2_Stream1_IRQHandler() { mcu::dma::on_interrupt(9); }
void DMA2_Stream2_IRQHandler() { mcu::dma::on_interrupt(10); }
void DMA2_Stream3_IRQHandler() { mcu::dma::on_interrupt(11); }
void DMA2_Stream4_IRQHandler() { mcu::dma::on_interrupt(12); }
void DMA2_Stream5_IRQHandler() { mcu::dma::on_interrupt(13); }
void DMA2_Stream6_IRQHandler() { mcu::dma::on_interrupt(14); }
void DMA2_Stream7_IRQHandler() { mcu::dma::on_interrupt(15); }
}
