// The STM32F405's SPI controllers, written from their registers: master mode with
// software chip select, exchanges by a receive and a transmit DMA stream (claimed
// while the controller is started, so that the streams it shares go to their other
// users between transactions), the end of an exchange told from the receive stream.
// A controller without streams moves its bytes by polling its flags.
#include "platform/mcu/spi.h"

#include "platform/mcu/dma.h"
#include "platform/mcu/target/registers.h"
#include "platform/mcu/target/spi_streams.h"

namespace mcu {

using namespace target;

namespace {

constexpr uint32_t CR1 = 0x00;
constexpr uint32_t CR2 = 0x04;
constexpr uint32_t SR = 0x08;
constexpr uint32_t DR = 0x0C;
constexpr uint32_t CR1_MSTR = 1u << 2;
constexpr uint32_t CR1_SPE = 1u << 6;
constexpr uint32_t CR1_SSI = 1u << 8;
constexpr uint32_t CR1_SSM = 1u << 9;
constexpr uint32_t CR2_RXDMAEN = 1u << 0;
constexpr uint32_t CR2_TXDMAEN = 1u << 1;
constexpr uint32_t SR_RXNE = 1u << 0;
constexpr uint32_t SR_TXE = 1u << 1;
constexpr uint32_t SR_BSY = 1u << 7;
// The end of an exchange wakes the waiting sensor thread.
constexpr uint8_t SPI_IRQ_LEVEL = 5;
// Flag reads before a polled exchange gives up on a byte: far more than a byte takes at
// the slowest clock (the input clock / 256, 2048 processor cycles a byte).
constexpr uint32_t POLL_LIMIT = 100000;

struct ControllerInfo {
    uint32_t base;
    uint32_t enable_register;
    uint32_t enable_bit;
    uint8_t dma_channel;
};
constexpr ControllerInfo kControllers[kSpiControllers + 1] = {
    {0, 0, 0, 0},
    {0x40013000u, RCC_APB2ENR, 1u << 12, 3},
    {0x40003800u, RCC_APB1ENR, 1u << 14, 0},
    {0x40003C00u, RCC_APB1ENR, 1u << 15, 0},
};

struct Controller {
    kernel::Mutex bus;
    SpiConfig config{kNoLine, 0};
    bool started = false;
    uint8_t rx_stream = dma::kNoStream;
    uint8_t tx_stream = dma::kNoStream;
    SpiDoneFn done = nullptr;
    void *arg = nullptr;
    uint8_t dummy = 0;  // the byte sent or dropped when a buffer is missing
};
Controller controllers[kSpiControllers + 1];

bool valid(uint8_t c)
{
    return c >= 1 && c <= kSpiControllers;
}

uint32_t spi_register(uint8_t c, uint32_t offset)
{
    return kControllers[c].base + offset;
}

void rx_complete(void *arg, uint32_t causes)
{
    Controller &c = *static_cast<Controller *>(arg);
    if ((causes & (dma::kComplete | dma::kError)) == 0 || c.done == nullptr) {
        return;
    }
    const SpiDoneFn done = c.done;
    c.done = nullptr;
    done(c.arg);
}

void program_stream(uint8_t stream, uint8_t channel, uint32_t peripheral, void *memory, size_t n,
                    bool to_peripheral, bool increment, bool interrupt)
{
    stream_disable(stream);
    clear_stream_flags(stream);
    reg(stream_register(stream, S_PAR)) = peripheral;
    reg(stream_register(stream, S_M0AR)) = uint32_t(reinterpret_cast<uintptr_t>(memory));
    reg(stream_register(stream, S_NDTR)) = uint32_t(n);
    reg(stream_register(stream, S_FCR)) = 0;
    reg(stream_register(stream, S_CR)) = (uint32_t(channel) << S_CR_CHSEL_SHIFT) | S_CR_PL_VERY_HIGH |
                                         (increment ? S_CR_MINC : 0) | (to_peripheral ? S_CR_MEM_TO_PERIPH : 0) |
                                         (interrupt ? (S_CR_TCIE | S_CR_TEIE) : 0) | S_CR_EN;
}

}  // namespace

uint32_t spi_input_clock_hz(uint8_t controller)
{
    if (!valid(controller)) {
        return 0;
    }
    return kControllers[controller].enable_register == RCC_APB2ENR ? bus_clocks().apb2_hz : bus_clocks().apb1_hz;
}

void spi_acquire_bus(uint8_t controller)
{
    if (valid(controller)) {
        controllers[controller].bus.lock();
    }
}

void spi_release_bus(uint8_t controller)
{
    if (valid(controller)) {
        controllers[controller].bus.unlock();
    }
}

void spi_start(uint8_t controller, const SpiConfig &config)
{
    if (!valid(controller)) {
        return;
    }
    Controller &c = controllers[controller];
    const SpiStreams streams = spi_streams(controller);
    const bool polled = spi_polled(controller);
    if (!c.started) {
        reg(kControllers[controller].enable_register) |= kControllers[controller].enable_bit;
        if (!polled && (!dma::allocate(streams.rx, SPI_IRQ_LEVEL, rx_complete, &c) ||
                        !dma::allocate(streams.tx, SPI_IRQ_LEVEL, nullptr, nullptr))) {
            dma::release(streams.rx);
            return;
        }
        c.rx_stream = polled ? dma::kNoStream : streams.rx;
        c.tx_stream = polled ? dma::kNoStream : streams.tx;
    }
    c.config = config;
    reg(spi_register(controller, CR1)) = 0;
    reg(spi_register(controller, CR2)) = polled ? 0 : (CR2_RXDMAEN | CR2_TXDMAEN);
    reg(spi_register(controller, CR1)) = (config.cr1 & (kSpiCpha | kSpiCpol | kSpiDividerMask)) | CR1_MSTR |
                                         CR1_SSM | CR1_SSI | CR1_SPE;
    c.started = true;
}

void spi_stop(uint8_t controller)
{
    if (!valid(controller) || !controllers[controller].started) {
        return;
    }
    Controller &c = controllers[controller];
    spi_abort(controller);
    reg(spi_register(controller, CR1)) = 0;
    reg(spi_register(controller, CR2)) = 0;
    dma::release(c.rx_stream);
    dma::release(c.tx_stream);
    c.rx_stream = c.tx_stream = dma::kNoStream;
    c.started = false;
}

bool spi_started(uint8_t controller)
{
    return valid(controller) && controllers[controller].started;
}

void spi_select(uint8_t controller)
{
    if (valid(controller)) {
        line_write(controllers[controller].config.chip_select, 0);
    }
}

void spi_unselect(uint8_t controller)
{
    if (valid(controller)) {
        line_write(controllers[controller].config.chip_select, 1);
    }
}

// The receive stream is started first: it must be ready for the first byte the
// transmit stream clocks in.
void spi_start_exchange(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive, SpiDoneFn done,
                        void *arg)
{
    if (!valid(controller) || !controllers[controller].started || n == 0 || n > 0xFFFF ||
        spi_polled(controller)) {
        return;
    }
    Controller &c = controllers[controller];
    c.done = done;
    c.arg = arg;
    c.dummy = 0xFF;
    const uint32_t dr = spi_register(controller, DR);
    const uint8_t channel = kControllers[controller].dma_channel;
    program_stream(c.rx_stream, channel, dr, receive != nullptr ? static_cast<void *>(receive) : &c.dummy, n, false,
                   receive != nullptr, true);
    program_stream(c.tx_stream, channel, dr, send != nullptr ? const_cast<uint8_t *>(send) : &c.dummy, n, true,
                   send != nullptr, false);
}

void spi_abort(uint8_t controller)
{
    if (!valid(controller) || !controllers[controller].started) {
        return;
    }
    Controller &c = controllers[controller];
    c.done = nullptr;
    if (c.rx_stream != dma::kNoStream) {
        stream_disable(c.tx_stream);
        stream_disable(c.rx_stream);
        clear_stream_flags(c.tx_stream);
        clear_stream_flags(c.rx_stream);
    }
    while ((reg(spi_register(controller, SR)) & SR_BSY) != 0) {
    }
    while ((reg(spi_register(controller, SR)) & SR_RXNE) != 0) {
        const uint32_t stale = reg(spi_register(controller, DR));
        (void)stale;
    }
}

bool spi_polled(uint8_t controller)
{
    const SpiStreams streams = spi_streams(controller);
    return valid(controller) && (streams.rx == dma::kNoStream || streams.tx == dma::kNoStream);
}

namespace {

bool wait_for_flag(uint8_t controller, uint32_t flag)
{
    for (uint32_t i = 0; i < POLL_LIMIT; i++) {
        if ((reg(spi_register(controller, SR)) & flag) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// One byte at a time: written once the transmit register is empty, its answer read
// once it has come in, so that the receive register never overruns.
bool spi_exchange_polled(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive)
{
    if (!valid(controller) || !controllers[controller].started) {
        return false;
    }
    const uint32_t dr = spi_register(controller, DR);
    for (size_t i = 0; i < n; i++) {
        if (!wait_for_flag(controller, SR_TXE)) {
            return false;
        }
        reg(dr) = send != nullptr ? send[i] : 0xFFu;
        if (!wait_for_flag(controller, SR_RXNE)) {
            return false;
        }
        const uint8_t in = uint8_t(reg(dr));
        if (receive != nullptr) {
            receive[i] = in;
        }
    }
    return true;
}

}  // namespace mcu

namespace mcu {

namespace {
SpiStreams stream_table[kSpiControllers + 1] = {
    {dma::kNoStream, dma::kNoStream},
    {dma::kNoStream, dma::kNoStream},
    {dma::kNoStream, dma::kNoStream},
    {dma::kNoStream, dma::kNoStream},
};
}  // namespace

void set_spi_streams(uint8_t controller, SpiStreams streams)
{
    if (valid(controller)) {
        stream_table[controller] = streams;
    }
}

SpiStreams spi_streams(uint8_t controller)
{
    return valid(controller) ? stream_table[controller] : SpiStreams{dma::kNoStream, dma::kNoStream};
}

}  // namespace mcu
