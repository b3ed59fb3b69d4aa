// The STM32F405's ADC1, written from its registers: a scan of the group's channels,
// converted continuously and moved by DMA2 stream 4 (channel 0) into a circular
// buffer, the owner called each time the buffer is full.
#include "platform/mcu/adc.h"

#include "platform/mcu/dma.h"
#include "platform/mcu/target/registers.h"

namespace mcu {

using namespace target;

namespace {

// Runs one group of channels at a time on ADC1, with the single `conversion` record tying the
// steps together. adc_start has to come first, since adc_start_conversion refuses to work on an
// unpowered converter. A start checks the group, programs the sequence, claims the stream and arms
// it, and triggers the converter last. From then on the hardware needs no help: adc_dma_interrupt
// hands the same buffer to the owner after every pass, until adc_stop_conversion gives the stream
// back.
constexpr uint32_t ADC1 = 0x40012000u;
constexpr uint32_t ADC_CR1 = ADC1 + 0x04;
constexpr uint32_t ADC_CR2 = ADC1 + 0x08;
constexpr uint32_t ADC_SMPR1 = ADC1 + 0x0C;
constexpr uint32_t ADC_SMPR2 = ADC1 + 0x10;
constexpr uint32_t ADC_SQR1 = ADC1 + 0x2C;
constexpr uint32_t ADC_SQR2 = ADC1 + 0x30;
constexpr uint32_t ADC_SQR3 = ADC1 + 0x34;
constexpr uint32_t ADC_DR = ADC1 + 0x4C;
constexpr uint32_t ADC_CCR = 0x40012304u;
constexpr uint32_t CR1_SCAN = 1u << 8;
constexpr uint32_t CR2_ADON = 1u << 0;
constexpr uint32_t CR2_CONT = 1u << 1;
constexpr uint32_t CR2_DMA = 1u << 8;
constexpr uint32_t CR2_DDS = 1u << 9;
constexpr uint32_t CR2_SWSTART = 1u << 30;
constexpr uint32_t CCR_ADCPRE_DIV4 = 1u << 16;  // 84 MHz APB2 / 4: the converter's 21 MHz
constexpr uint32_t RCC_APB2ENR_ADC1 = 1u << 8;

constexpr uint8_t ADC_STREAM = dma::stream_id(2, 4);
constexpr uint8_t ADC_IRQ_LEVEL = 9;
constexpr uint32_t S_CR_CIRC = 1u << 8;
constexpr uint32_t S_CR_PSIZE_HALF = 1u << 11;
constexpr uint32_t S_CR_MSIZE_HALF = 1u << 13;

// The sample-time codes by their cycle counts.
constexpr uint16_t SAMPLE_CYCLES[8] = {3, 15, 28, 56, 84, 112, 144, 480};

// `powered` outlives a stop, while `running` is true just as long as the stream is claimed.
// `depth` counts scans of the group, so the buffer holds depth times the group's length in
// samples.
struct Conversion {
    AdcCallback callback = nullptr;
    void *arg = nullptr;
    const uint16_t *buffer = nullptr;
    size_t depth = 0;
    bool powered = false;
    bool running = false;
};
Conversion conversion;

// The stream's interrupt: the buffer is full again.
void adc_dma_interrupt(void *, uint32_t causes)
{
    // The circular stream is already refilling the buffer from its start while the callback reads
    // it, so the callback must keep ahead of the new samples.
    if ((causes & dma::kComplete) != 0 && conversion.running && conversion.callback != nullptr) {
        conversion.callback(conversion.buffer, conversion.depth, conversion.arg);
    }
}

// The index in the table is the register's code: 56 cycles gives 3. A count that is not in the
// table, such as 100, gives false and leaves `code` alone.
bool sample_code(uint16_t cycles, uint32_t &code)
{
    for (uint32_t i = 0; i < 8; i++) {
        if (SAMPLE_CYCLES[i] == cycles) {
            code = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void adc_start()
{
    reg(RCC_APB2ENR) |= RCC_APB2ENR_ADC1;
    reg(ADC_CCR) = CCR_ADCPRE_DIV4;
    reg(ADC_CR2) = CR2_ADON;
    conversion.powered = true;
}

bool adc_start_conversion(const AdcGroup &group, uint16_t *buffer, size_t depth)
{
    uint32_t code;
    const size_t samples = size_t(group.length) * depth;
    // The stream's counter has 16 bits: 16 channels by 4095 scans is 65520 and fits, 4096 scans is
    // 65536 and is refused.
    if (!conversion.powered || conversion.running || group.length == 0 || group.length > kAdcMaxSequence ||
        depth == 0 || samples > 0xFFFF || !sample_code(group.sample_cycles, code)) {
        return false;
    }
    uint32_t smpr = 0;
    for (uint32_t ch = 0; ch < 10; ch++) {
        smpr |= code << (3 * ch);
    }
    reg(ADC_SMPR2) = smpr;
    reg(ADC_SMPR1) = smpr & 0x3FFFFu;  // channels 10-15 (and the internal 16-18)
    uint32_t sqr[3] = {0, 0, 0};       // SQR3 holds ranks 1-6, SQR2 7-12, SQR1 13-16
    for (uint8_t rank = 0; rank < group.length; rank++) {
        if (group.sequence[rank] >= kAdcChannels) {
            return false;
        }
        // Five bits per rank, six ranks per word: rank 7, counted from zero, goes to sqr[1] at bit
        // 5.
        sqr[rank / 6] |= uint32_t(group.sequence[rank]) << (5 * (rank % 6));
    }
    reg(ADC_SQR3) = sqr[0];
    reg(ADC_SQR2) = sqr[1];
    reg(ADC_SQR1) = sqr[2] | (uint32_t(group.length - 1) << 20);

    // The stream is claimed like any other, so that no second user can take it.
    if (!dma::allocate(ADC_STREAM, ADC_IRQ_LEVEL, adc_dma_interrupt, nullptr)) {
        return false;
    }
    // The record is complete before the stream is enabled, so the first interrupt finds its
    // callback.
    conversion.callback = group.callback;
    conversion.arg = group.arg;
    conversion.buffer = buffer;
    conversion.depth = depth;
    conversion.running = true;

    reg(stream_register(ADC_STREAM, S_PAR)) = ADC_DR;
    reg(stream_register(ADC_STREAM, S_M0AR)) = uint32_t(reinterpret_cast<uintptr_t>(buffer));
    reg(stream_register(ADC_STREAM, S_NDTR)) = uint32_t(samples);
    reg(stream_register(ADC_STREAM, S_FCR)) = 0;
    reg(stream_register(ADC_STREAM, S_CR)) = S_CR_PL_HIGH | S_CR_MSIZE_HALF | S_CR_PSIZE_HALF | S_CR_MINC |
                                             S_CR_CIRC | S_CR_TCIE | S_CR_EN;

    reg(ADC_CR1) = CR1_SCAN;
    // DDS keeps the DMA requests coming after the counter has run out once; without it the
    // circular buffer would fill a single time.
    reg(ADC_CR2) = CR2_ADON | CR2_CONT | CR2_DMA | CR2_DDS;
    reg(ADC_CR2) |= CR2_SWSTART;
    return true;
}

void adc_stop_conversion()
{
    // The converter stops asking for transfers before the stream goes. Releasing only while
    // running avoids freeing a stream that another user has claimed since.
    reg(ADC_CR2) = conversion.powered ? CR2_ADON : 0;
    if (conversion.running) {
        dma::release(ADC_STREAM);
    }
    conversion.running = false;
}

}  // namespace mcu

