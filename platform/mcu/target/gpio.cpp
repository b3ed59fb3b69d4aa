// The STM32F405's GPIO ports and the external interrupt controller's sixteen line
// channels, written from their registers.
#include "platform/mcu/gpio.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/target/registers.h"

namespace mcu {

using namespace target;

namespace {

// Configures, reads and drives pads through their port's registers, and turns edges on a pad into
// callbacks. A line stands for a port and a pad number, and the line functions change nothing for
// an invalid one. Pads with the same number share one event channel across the ports, and
// `channels` records which line holds it: line_event_enable fills the entry, the interrupt vectors
// reach it through line_events, and line_event_disable empties it. A port needs port_init first,
// which turns on its clock.
constexpr uint32_t GPIO_BASE = 0x40020000u;
constexpr uint32_t GPIO_STRIDE = 0x400u;
constexpr uint32_t MODER = 0x00;
constexpr uint32_t OTYPER = 0x04;
constexpr uint32_t OSPEEDR = 0x08;
constexpr uint32_t PUPDR = 0x0C;
constexpr uint32_t IDR = 0x10;
constexpr uint32_t ODR = 0x14;
constexpr uint32_t BSRR = 0x18;
constexpr uint32_t AFRL = 0x20;
constexpr uint32_t AFRH = 0x24;

constexpr uint32_t EXTI_IMR = 0x40013C00u;
constexpr uint32_t EXTI_RTSR = 0x40013C08u;
constexpr uint32_t EXTI_FTSR = 0x40013C0Cu;
constexpr uint32_t EXTI_PR = 0x40013C14u;
constexpr uint32_t SYSCFG_EXTICR1 = 0x40013808u;
constexpr uint32_t RCC_APB2ENR_SYSCFG = 1u << 14;
// Line channels 0-4 have their own vectors, 5-9 and 10-15 share one each.
constexpr uint8_t EXTI_IRQ[kPadsPerPort] = {6, 7, 8, 9, 10, 23, 23, 23, 23, 23, 40, 40, 40, 40, 40, 40};
// Line callbacks read sensors' data-ready lines: high in the kernel-aware range.
constexpr uint8_t EXTI_IRQ_LEVEL = 4;

// Does not check the line, so callers do that first. Port 1 with offset 0x18 gives 0x40020418.
uint32_t port_register(Line l, uint32_t offset)
{
    return GPIO_BASE + GPIO_STRIDE * line_port(l) + offset;
}

// Replaces the `width`-bit field of pad `pad` in a register.
void write_field(uint32_t address, uint8_t pad, uint8_t width, uint32_t value)
{
    // Pad 5 with width 2 and value 2 gives shift 10, mask 0xC00 and bits 0x800. The mask also cuts
    // a value that is too wide, so it cannot spill into the next pad.
    const uint32_t shift = pad * width;
    const uint32_t mask = ((1u << width) - 1u) << shift;
    // This read-modify-write touches a register shared by several pads; callers hold the kernel
    // lock so that a change made in between is not lost.
    reg(address) = (reg(address) & ~mask) | ((value << shift) & mask);
}

uint32_t read_field(uint32_t address, uint8_t pad, uint8_t width)
{
    return (reg(address) >> (pad * width)) & ((1u << width) - 1u);
}

// An entry whose line is kNoLine is free.
struct Channel {
    Line line = kNoLine;
    LineEventCallback callback = nullptr;
    void *arg = nullptr;
};
Channel channels[kPadsPerPort];

}  // namespace

void port_init(uint8_t port, const PortConfig &config)
{
    if (port >= kPortCount) {
        return;
    }
    // The port's registers take no writes until its clock runs.
    reg(RCC_AHB1ENR) |= 1u << port;
    const uint32_t base = GPIO_BASE + GPIO_STRIDE * port;
    reg(base + OTYPER) = config.output_type;
    reg(base + OSPEEDR) = config.speed;
    reg(base + PUPDR) = config.pull;
    reg(base + ODR) = config.output_data;
    reg(base + AFRL) = config.alternate_low;
    reg(base + AFRH) = config.alternate_high;
    // The mode comes last, so a pad turns into an output or alternate function with its level,
    // type and function already in place.
    reg(base + MODER) = config.mode;
}

void line_set_mode(Line line, uint32_t mode)
{
    if (!line_valid(line)) {
        return;
    }
    const uint8_t pad = line_pad(line);
    kernel::SysLock lock;
    // Four bits per pad over two registers: pad 11 uses AFRH, field 3, bits 12-15.
    write_field(port_register(line, pad < 8 ? AFRL : AFRH), pad % 8, 4, (mode & MODE_AF_MASK) >> MODE_AF_SHIFT);
    write_field(port_register(line, OTYPER), pad, 1, (mode & MODE_OPEN_DRAIN) != 0 ? 1 : 0);
    write_field(port_register(line, OSPEEDR), pad, 2, (mode & MODE_SPEED_MASK) >> MODE_SPEED_SHIFT);
    write_field(port_register(line, PUPDR), pad, 2, (mode & MODE_PULL_MASK) >> MODE_PULL_SHIFT);
    write_field(port_register(line, MODER), pad, 2, mode & MODE_MASK);
}

uint32_t line_read_mode(Line line)
{
    if (!line_valid(line)) {
        return 0;
    }
    const uint8_t pad = line_pad(line);
    // Builds the same encoding that line_set_mode takes, so the result can be passed back to
    // restore the pad.
    return read_field(port_register(line, MODER), pad, 2) |
           (read_field(port_register(line, OTYPER), pad, 1) != 0 ? MODE_OPEN_DRAIN : 0) |
           (read_field(port_register(line, OSPEEDR), pad, 2) << MODE_SPEED_SHIFT) |
           (read_field(port_register(line, PUPDR), pad, 2) << MODE_PULL_SHIFT) |
           (read_field(port_register(line, pad < 8 ? AFRL : AFRH), pad % 8, 4) << MODE_AF_SHIFT);
}

void line_set_pull(Line line, uint8_t pull)
{
    if (line_valid(line) && pull <= PULL_DOWN) {
        kernel::SysLock lock;
        write_field(port_register(line, PUPDR), line_pad(line), 2, pull);
    }
}

uint8_t line_read(Line line)
{
    return line_valid(line) ? uint8_t((reg(port_register(line, IDR)) >> line_pad(line)) & 1u) : 0;
}

uint8_t line_read_latch(Line line)
{
    // This is the level last written, not the one on the pin: an open-drain pad that another
    // device holds low still gives 1 here, and 0 from line_read.
    return line_valid(line) ? uint8_t((reg(port_register(line, ODR)) >> line_pad(line)) & 1u) : 0;
}

// The set/reset register changes one pad without a read-modify-write.
void line_write(Line line, uint8_t level)
{
    if (line_valid(line)) {
        // Bits 0-15 set a pad and bits 16-31 reset it: pad 3 writes bit 3 for high, bit 19 for
        // low.
        reg(port_register(line, BSRR)) = 1u << (line_pad(line) + (level != 0 ? 0 : 16));
    }
}

void line_toggle(Line line)
{
    if (line_valid(line)) {
        // Reading the latch and writing it back are two steps; the lock keeps another writer of
        // the pad from slipping in between.
        kernel::SysLock lock;
        line_write(line, line_read_latch(line) ^ 1u);
    }
}

bool line_event_enable(Line line, uint8_t edges, LineEventCallback callback, void *arg)
{
    if (!line_valid(line) || (edges & EDGE_BOTH) == 0) {
        return false;
    }
    const uint8_t pad = line_pad(line);
    kernel::SysLock lock;
    Channel &c = channels[pad];
    // The channel can listen to one port only, so pad 3 of a second port is refused while the
    // first holds it. Enabling the same line again replaces its edges and callback.
    if (c.line != kNoLine && line_port(c.line) != line_port(line)) {
        return false;
    }
    c = Channel{line, callback, arg};
    reg(RCC_APB2ENR) |= RCC_APB2ENR_SYSCFG;
    // Four channels per register, four bits each: pad 6 uses the second register, bits 8-11.
    write_field(SYSCFG_EXTICR1 + 4 * (pad / 4), pad % 4, 4, line_port(line));
    write_field(EXTI_RTSR, pad, 1, (edges & EDGE_RISING) != 0 ? 1 : 0);
    write_field(EXTI_FTSR, pad, 1, (edges & EDGE_FALLING) != 0 ? 1 : 0);
    // Writing a one drops an edge latched earlier, which would otherwise run the callback as soon
    // as the channel is unmasked.
    reg(EXTI_PR) = 1u << pad;
    write_field(EXTI_IMR, pad, 1, 1);
    kernel::target::irq_enable(EXTI_IRQ[pad], kernel::target::priority_level(EXTI_IRQ_LEVEL));
    return true;
}

// The shared vectors stay enabled: a channel with its mask bit clear raises nothing.
void line_event_disable(Line line)
{
    if (!line_valid(line)) {
        return;
    }
    const uint8_t pad = line_pad(line);
    kernel::SysLock lock;
    // A line with the same pad number on another port must not shut down the holder's channel.
    if (channels[pad].line != line) {
        return;
    }
    write_field(EXTI_IMR, pad, 1, 0);
    reg(EXTI_PR) = 1u << pad;
    channels[pad] = Channel{};
}

bool line_event_enabled(Line line)
{
    return line_valid(line) && channels[line_pad(line)].line == line;
}

namespace {
// Runs the callbacks of the pending channels in [first, last].
void line_events(uint8_t first, uint8_t last)
{
    // Taken once for the whole range: with pads 6 and 8 pending, the vector for 5-9 runs both
    // callbacks, 6 first.
    const uint32_t pending = reg(EXTI_PR) & reg(EXTI_IMR);
    for (uint8_t pad = first; pad <= last; pad++) {
        if ((pending & (1u << pad)) == 0) {
            continue;
        }
        // Cleared before the callback, so that an edge arriving while it runs is latched again and
        // raises a new interrupt; clearing afterwards would lose it.
        reg(EXTI_PR) = 1u << pad;
        const Channel c = channels[pad];
        if (c.callback != nullptr) {
            c.callback(c.arg);
        }
    }
}
}  // namespace

}  // namespace mcu

extern "C" {
void EXTI0_IRQHandler() { mcu::line_events(0, 0); }
void EXTI1_IRQHandler() { mcu::line_events(1, 1); }
void EXTI2_IRQHandler() { mcu::line_events(2, 2); }
void EXTI3_IRQHandler() { mcu::line_events(3, 3); }
void EXTI4_IRQHandler() { mcu::line_events(4, 4); }
void EXTI9_5_IRQHandler() { mcu::line_events(5, 9); }
void EXTI15_10_IRQHandler() { mcu::line_events(10, 15); }
}
