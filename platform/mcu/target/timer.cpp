// The STM32F405's timers in PWM mode, their DMA bursts and input capture, written
// directly.
#include "platform/mcu/timer.h"

#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/capture.h"
#include "platform/mcu/target/registers.h"

namespace mcu {

using namespace target;

namespace {

// Timer register offsets.
constexpr uint32_t CR1 = 0x00;
constexpr uint32_t CR2 = 0x04;
constexpr uint32_t DIER = 0x0C;
constexpr uint32_t SR = 0x10;
constexpr uint32_t EGR = 0x14;
constexpr uint32_t CCMR1 = 0x18;
constexpr uint32_t CCMR2 = 0x1C;
constexpr uint32_t CCER = 0x20;
constexpr uint32_t CNT = 0x24;
constexpr uint32_t PSC = 0x28;
constexpr uint32_t ARR = 0x2C;
constexpr uint32_t CCR1 = 0x34;
constexpr uint32_t BDTR = 0x44;
constexpr uint32_t DCR = 0x48;
constexpr uint32_t DMAR = 0x4C;

constexpr uint32_t CR1_CEN = 1u << 0;
constexpr uint32_t CR1_OPM = 1u << 3;
constexpr uint32_t CR1_ARPE = 1u << 7;
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t BDTR_MOE = 1u << 15;
// PWM mode 1 with compare preload, for the two channels of one CCMR register.
constexpr uint32_t CCMR_PWM1_BOTH = (6u << 4) | (1u << 3) | (6u << 12) | (1u << 11);
// Bursts of four transfers starting at CCR1 (register 13).
constexpr uint32_t DCR_FOUR_FROM_CCR1 = (3u << 8) | (CCR1 / 4);


struct TimerInfo {
    uint32_t base;
    uint32_t enable_register;
    uint32_t enable_bit;
    // Has the main output enable in BDTR, without which its outputs stay off.
    bool advanced;
};

// Timers 1-5 and 8; others are not used for outputs.
bool info_of(uint8_t timer, TimerInfo &info)
{
    switch (timer) {
    case 1:
        info = {0x40010000u, RCC_APB2ENR, 1u << 0, true};
        return true;
    case 2:
        info = {0x40000000u, RCC_APB1ENR, 1u << 0, false};
        return true;
    case 3:
        info = {0x40000400u, RCC_APB1ENR, 1u << 1, false};
        return true;
    case 4:
        info = {0x40000800u, RCC_APB1ENR, 1u << 2, false};
        return true;
    case 5:
        info = {0x40000C00u, RCC_APB1ENR, 1u << 3, false};
        return true;
    case 8:
        info = {0x40010400u, RCC_APB2ENR, 1u << 1, true};
        return true;
    default:
        return false;
    }
}

// The output-enable bits of a channel's mode in CCER.
uint32_t ccer_bits(ChannelOutput mode, uint8_t channel)
{
    uint32_t bits = 0;
    switch (mode) {
    case ChannelOutput::active_high:
        bits = 1u << 0;
        break;
    case ChannelOutput::active_low:
        bits = (1u << 0) | (1u << 1);
        break;
    case ChannelOutput::complementary_active_high:
        bits = 1u << 2;
        break;
    case ChannelOutput::complementary_active_low:
        bits = (1u << 2) | (1u << 3);
        break;
    case ChannelOutput::disabled:
        break;
    }
    // Each channel has four bits in CCER: enable and polarity, then the same pair for the
    // complementary output. Complementary active low on channel index 1 gives 0xC << 4 = 0xC0.
    return bits << (4 * channel);
}

// The channel modes of each running timer, for enabling channels later.
ChannelOutput channel_modes[15][kPwmChannels];

}  // namespace

// Sets up the time base and leaves every output off with a width of 0; pwm_enable_channel turns
// the outputs on one by one. It returns false, before touching a register, for an unknown timer or
// a counter frequency it cannot reach.
bool pwm_start(uint8_t timer, const PwmConfig &config)
{
    TimerInfo t;
    if (!info_of(timer, t) || config.counter_hz == 0 || config.counter_hz > config.input_clock_hz) {
        return false;
    }
    const uint32_t divider = config.input_clock_hz / config.counter_hz;
    // The prescaler has 16 bits, and dividing back must give the requested frequency: 168 MHz to 1
    // MHz gives 168, while 5 MHz gives 33, which divides back to about 5.09 MHz and is refused.
    if (divider - 1 > 0xFFFF || config.input_clock_hz / divider != config.counter_hz) {
        return false;
    }
    reg(t.enable_register) |= t.enable_bit;
    reg(t.base + CR1) = 0;
    reg(t.base + PSC) = divider - 1;
    // The counter runs from 0 up to and including ARR, so a period of 1000 counts needs 999.
    reg(t.base + ARR) = config.period == 0 ? 0xFFFF : config.period - 1;
    reg(t.base + CR2) = config.control2;
    reg(t.base + CCMR1) = CCMR_PWM1_BOTH;
    reg(t.base + CCMR2) = CCMR_PWM1_BOTH;
    for (uint8_t c = 0; c < kPwmChannels; c++) {
        reg(t.base + CCR1 + 4 * c) = 0;
        // Kept because CCER stays 0 here, and pwm_enable_channel needs the mode to choose the
        // output bits.
        channel_modes[timer][c] = config.channels[c];
    }
    reg(t.base + CCER) = 0;
    if (t.advanced) {
        reg(t.base + BDTR) = BDTR_MOE;
    }
    reg(t.base + CNT) = 0;
    // Loads the prescaler and the preloaded registers at once instead of at the end of a first
    // period. The update sets its status flag, so SR is cleared next, before DIER lets flags raise
    // interrupts or DMA requests.
    reg(t.base + EGR) = EGR_UG;
    reg(t.base + SR) = 0;
    reg(t.base + DIER) = config.dma_interrupt;
    // Period 0: one pulse per generated update, the counter stops after it.
    reg(t.base + CR1) = config.period == 0 ? (CR1_ARPE | CR1_OPM) : (CR1_ARPE | CR1_CEN);
    return true;
}

// The timer's bus clock and the remembered channel modes are left as they are.
void pwm_stop(uint8_t timer)
{
    TimerInfo t;
    if (!info_of(timer, t)) {
        return;
    }
    reg(t.base + CR1) = 0;
    reg(t.base + DIER) = 0;
    reg(t.base + CCER) = 0;
}

// ARR is preloaded in the timers pwm_start set up, so a running period finishes at its old length
// and the new one applies from the next update.
void pwm_change_period(uint8_t timer, uint32_t period)
{
    TimerInfo t;
    if (info_of(timer, t)) {
        reg(t.base + ARR) = period == 0 ? 0xFFFF : period - 1;
    }
}

// The width is written before the output is enabled. As the compare register is preloaded, the new
// width takes hold at the next update. A channel configured as disabled gets the width but no
// output.
void pwm_enable_channel(uint8_t timer, uint8_t channel, uint32_t width)
{
    TimerInfo t;
    if (!info_of(timer, t) || channel >= kPwmChannels) {
        return;
    }
    reg(t.base + CCR1 + 4 * channel) = width;
    reg(t.base + CCER) |= ccer_bits(channel_modes[timer][channel], channel);
}

// Clears the channel's whole group of four bits, 0xF00 for channel index 2, so the normal and the
// complementary output both go off. The width is kept.
void pwm_disable_channel(uint8_t timer, uint8_t channel)
{
    TimerInfo t;
    if (!info_of(timer, t) || channel >= kPwmChannels) {
        return;
    }
    reg(t.base + CCER) &= ~(0xFu << (4 * channel));
}

// Forces an update, which restarts the count and brings preloaded widths into use. For a timer
// started with period 0 this is what fires each pulse.
void timer_generate_update(uint8_t timer)
{
    TimerInfo t;
    if (!info_of(timer, t)) {
        return;
    }
    reg(t.base + EGR) = EGR_UG;
    // One-pulse mode clears the enable bit at an update event, so the counter has to be enabled
    // again after the update, not before it.
    if ((reg(t.base + CR1) & CR1_OPM) != 0) {
        reg(t.base + CR1) |= CR1_CEN;
    }
}

// Returns the register value, which is the divider minus one: 167 for a division by 168. An
// unknown timer gives 0, the same as a division by 1.
uint32_t timer_prescaler(uint8_t timer)
{
    TimerInfo t;
    return info_of(timer, t) ? reg(t.base + PSC) : 0;
}

// Feeds compare values from memory to a timer. Each update event requests a burst of four words,
// which the timer spreads over CCR1 to CCR4 through its single DMAR address. The count is in
// words, so 64 words last 16 updates, and the memory must stay valid until the stream has
// finished.
void timer_burst_start(const Burst &burst)
{
    TimerInfo t;
    if (!info_of(burst.timer, t)) {
        return;
    }
    const uint8_t id = burst.stream_id;
    // A stream takes new settings only while disabled, and flags left from its last run must be
    // cleared before it is enabled again.
    stream_disable(id);
    clear_stream_flags(id);
    reg(stream_register(id, S_PAR)) = t.base + DMAR;
    reg(stream_register(id, S_M0AR)) = uint32_t(reinterpret_cast<uintptr_t>(burst.words));
    reg(stream_register(id, S_NDTR)) = burst.count;
    reg(stream_register(id, S_FCR)) = S_FCR_DMDIS | S_FCR_FTH_FULL;
    reg(t.base + DCR) = DCR_FOUR_FROM_CCR1;
    reg(t.base + DIER) |= kTimerUpdateDma;
    // Written last because it carries the enable bit; addresses, count and burst layout must be in
    // place by then.
    reg(stream_register(id, S_CR)) = (uint32_t(burst.dma_channel & 7u) << S_CR_CHSEL_SHIFT) | S_CR_PL_VERY_HIGH |
                                     S_CR_MSIZE_WORD | S_CR_PSIZE_WORD | S_CR_MINC | S_CR_MEM_TO_PERIPH |
                                     S_CR_TCIE | S_CR_TEIE | S_CR_EN;
}

// Stops only the stream. The timer runs on with the last widths, and its update DMA request stays
// enabled.
void timer_burst_stop(uint8_t stream_id)
{
    stream_disable(stream_id);
    clear_stream_flags(stream_id);
}

}  // namespace mcu

// ---------------------------------------------------------------------------------
// Input capture

namespace mcu {

namespace {

// These bits are for the first channel. The ones in SR and DIER move by one place per channel,
// those in CCER by four: channel index 2 has its capture flag at bit 3, its missed flag at bit 11
// and its enable at bit 8.
constexpr uint32_t SR_CC1IF = 1u << 1;
constexpr uint32_t SR_CC1OF = 1u << 9;
constexpr uint32_t DIER_CC1IE = 1u << 1;
constexpr uint32_t CCER_CC1E = 1u << 0;
constexpr uint32_t CCER_CC1P = 1u << 1;
// Capture handlers time pulses of the RC input: high in the kernel-aware range.
constexpr uint8_t CAPTURE_IRQ_LEVEL = 4;

// Capture interrupts of the timers with capture; the kernel's system timer has none.
uint8_t capture_irq(uint8_t timer)
{
    // The 0 also serves as the answer for no capture: capture_start and capture_stop refuse timers
    // 4 and 5 by it, although info_of knows them.
    switch (timer) {
    case 1:
        return 27;
    case 2:
        return 28;
    case 3:
        return 29;
    case 8:
        return 46;
    default:
        return 0;
    }
}

// The register that enables the timer also tells which bus it sits on, and so which timer clock it
// counts from.
uint32_t timer_clock_hz(const TimerInfo &t)
{
    return t.enable_register == RCC_APB2ENR ? bus_clocks().apb2_timer_hz : bus_clocks().apb1_timer_hz;
}

struct CaptureState {
    CaptureCallback callbacks[kTimerChannels];
    void *arg;
    uint32_t interrupts;  // DIER bits of the channels with a callback
    uint32_t enables;     // CCER bits of the channels that capture
};
// Indexed by timer number, so that the interrupt finds its state without a search; 8 is the
// highest timer info_of accepts.
CaptureState capture_states[9];

// The input selection field of a channel in its CCMR register.
uint32_t ccmr_of(const TimerInfo &t, uint8_t channel)
{
    return t.base + (channel < 2 ? CCMR1 : CCMR2);
}
// Two channels share a CCMR register, eight bits each: channel index 3 is in CCMR2 at shift 8.
uint32_t ccmr_shift(uint8_t channel)
{
    return 8u * (channel % 2);
}

}  // namespace

// Starts the counter but leaves the channels off in CCER; nothing is captured until
// capture_enable. That leaves room to set input filters in between.
bool capture_start(uint8_t timer, const CaptureConfig &config)
{
    TimerInfo t;
    if (!info_of(timer, t) || capture_irq(timer) == 0 || config.frequency_hz == 0) {
        return false;
    }
    const uint32_t clock = timer_clock_hz(t);
    const uint32_t divider = clock / config.frequency_hz;
    // Only an exact division is accepted: 84 MHz at 2 MHz gives 42, while at 5 MHz it gives 16,
    // and 16 * 5 = 80 is refused.
    if (divider == 0 || divider - 1 > 0xFFFF || divider * config.frequency_hz != clock) {
        return false;
    }
    CaptureState &s = capture_states[timer];
    s = CaptureState{};
    s.arg = config.arg;
    reg(t.enable_register) |= t.enable_bit;
    reg(t.base + CR1) = 0;
    // The input selection fields written below can change only while their channels are off.
    reg(t.base + CCER) = 0;
    reg(t.base + PSC) = divider - 1;
    reg(t.base + ARR) = 0xFFFF;
    uint32_t ccmr[2] = {0, 0};
    for (uint8_t c = 0; c < kTimerChannels; c++) {
        const CaptureChannelConfig &ch = config.channels[c];
        s.callbacks[c] = ch.callback;
        if (ch.edge == CaptureEdge::off) {
            continue;
        }
        ccmr[c / 2] |= uint32_t(TIMER_INPUT_OWN) << ccmr_shift(c);
        // Falling edges add the polarity bit: on channel index 1 that makes 0x3 << 4 = 0x30. The
        // bits are collected here and written by capture_enable.
        s.enables |= (CCER_CC1E | (ch.edge == CaptureEdge::falling ? CCER_CC1P : 0)) << (4 * c);
        if (ch.callback != nullptr) {
            s.interrupts |= DIER_CC1IE << c;
        }
    }
    reg(t.base + CCMR1) = ccmr[0];
    reg(t.base + CCMR2) = ccmr[1];
    // Makes the new prescaler count at once. The flags this raises are cleared before the
    // interrupts are enabled.
    reg(t.base + EGR) = EGR_UG;
    reg(t.base + SR) = 0;
    reg(t.base + DIER) = s.interrupts;
    kernel::target::irq_enable(capture_irq(timer), kernel::target::priority_level(CAPTURE_IRQ_LEVEL));
    reg(t.base + CR1) = CR1_CEN;
    return true;
}

// Switches on all configured channels in one write, so that they begin together.
void capture_enable(uint8_t timer)
{
    TimerInfo t;
    if (info_of(timer, t)) {
        reg(t.base + CCER) = capture_states[timer].enables;
    }
}

void capture_stop(uint8_t timer)
{
    TimerInfo t;
    if (!info_of(timer, t) || capture_irq(timer) == 0) {
        return;
    }
    reg(t.base + CR1) = 0;
    reg(t.base + DIER) = 0;
    reg(t.base + CCER) = 0;
    kernel::target::irq_disable(capture_irq(timer));
}

// Reading the compare register also clears the channel's capture flag. A bad timer or channel
// gives 0, which is a possible count too.
uint16_t capture_value(uint8_t timer, uint8_t channel)
{
    TimerInfo t;
    return info_of(timer, t) && channel < kTimerChannels ? uint16_t(reg(t.base + CCR1 + 4 * channel)) : 0;
}

// The hardware sets this flag when an edge is captured while the previous capture is still unread.
bool capture_missed(uint8_t timer, uint8_t channel)
{
    TimerInfo t;
    return info_of(timer, t) && channel < kTimerChannels && (reg(t.base + SR) & (SR_CC1OF << channel)) != 0;
}

// Status flags clear by writing 0; the ones written 1 stay as they are.
void capture_clear_missed(uint8_t timer, uint8_t channel)
{
    TimerInfo t;
    if (info_of(timer, t) && channel < kTimerChannels) {
        reg(t.base + SR) = ~(SR_CC1OF << channel);
    }
}

// capture_start writes the CCMR registers whole, so a filter has to be set after it.
void timer_set_input_filter(uint8_t timer, uint8_t channel, uint8_t filter)
{
    TimerInfo t;
    if (info_of(timer, t) && channel < kTimerChannels) {
        reg(ccmr_of(t, channel)) |= uint32_t(filter & 15u) << (ccmr_shift(channel) + 4);
    }
}

void timer_set_channel_input(uint8_t timer, uint8_t channel, uint8_t source)
{
    TimerInfo t;
    if (!info_of(timer, t) || channel >= kTimerChannels) {
        return;
    }
    const uint32_t enable = CCER_CC1E << (4 * channel);
    // The selection field is locked while the channel is enabled, hence off, change, on. The
    // channel ends up enabled even if it was off before.
    reg(t.base + CCER) &= ~enable;
    const uint32_t shift = ccmr_shift(channel);
    reg(ccmr_of(t, channel)) = (reg(ccmr_of(t, channel)) & ~(3u << shift)) | (uint32_t(source & 3u) << shift);
    reg(t.base + CCER) |= enable;
}

namespace {
// A capture interrupt: each channel that captured with a callback is told; reading
// the value in the callback clears its flag.
void capture_interrupt(uint8_t timer)
{
    TimerInfo t;
    // The result needs no check: the handlers below pass only 1, 2, 3 and 8, which info_of knows.
    info_of(timer, t);
    const CaptureState &s = capture_states[timer];
    // Masked with DIER because channels without a callback also set their flags when they capture.
    const uint32_t pending = reg(t.base + SR) & reg(t.base + DIER);
    for (uint8_t c = 0; c < kTimerChannels; c++) {
        if ((pending & (SR_CC1IF << c)) == 0) {
            continue;
        }
        if (s.callbacks[c] != nullptr) {
            // Runs in interrupt context, with the channel counted from 0.
            s.callbacks[c](s.arg, c);
        }
        reg(t.base + SR) = ~(SR_CC1IF << c);
    }
}
}  // namespace

}  // namespace mcu

extern "C" {
// Timers 1 and 8 have a vector for capture alone, while timers 2 and 3 have one for all their
// events.
void TIM1_CC_IRQHandler() { mcu::capture_interrupt(1); }
void TIM2_IRQHandler() { mcu::capture_interrupt(2); }
void TIM3_IRQHandler() { mcu::capture_interrupt(3); }
void TIM8_CC_IRQHandler() { mcu::capture_interrupt(8); }
}
