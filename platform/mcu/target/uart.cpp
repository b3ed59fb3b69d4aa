// The STM32F405's USARTs, written from their registers: the speed from the bus clock,
// the owner's control words with the receiver, transmitter and per-byte receive
// interrupt added, input and output queues served by the unit's interrupt, line
// events to the owner, and the unit's pins by the lines the board names.
#include "platform/mcu/uart.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/target/byte_queue.h"
#include "platform/mcu/target/registers.h"
#include "platform/mcu/target/uart_pins.h"

namespace mcu::uart {

using namespace mcu::target;

namespace {

constexpr uint32_t SR = 0x00;
constexpr uint32_t DR = 0x04;
constexpr uint32_t BRR = 0x08;
constexpr uint32_t CR1 = 0x0C;
constexpr uint32_t CR2 = 0x10;
constexpr uint32_t CR3 = 0x14;
constexpr uint32_t SR_PE = 1u << 0;
constexpr uint32_t SR_IDLE = 1u << 4;
constexpr uint32_t SR_RXNE = 1u << 5;
constexpr uint32_t SR_TC = 1u << 6;
constexpr uint32_t SR_TXE = 1u << 7;
constexpr uint32_t SR_ERRORS = 0x0Fu;  // parity, framing, noise, overrun
// Serial interrupts move bytes between the queues and the data register.
constexpr uint8_t UART_IRQ_LEVEL = 7;

struct UnitInfo {
    uint32_t base;
    // The register also tells bus_clock which clock feeds the unit: those enabled in RCC_APB2ENR
    // run from apb2_hz, the others from apb1_hz.
    uint32_t enable_register;
    uint32_t enable_bit;
    uint8_t irq;
};
// Units 1-6 by number; index 0 is unused.
constexpr UnitInfo kUnits[kUnitCount + 1] = {
    {0, 0, 0, 0},
    {0x40011000u, RCC_APB2ENR, 1u << 4, 37},
    {0x40004400u, RCC_APB1ENR, 1u << 17, 38},
    {0x40004800u, RCC_APB1ENR, 1u << 18, 39},
    {0x40004C00u, RCC_APB1ENR, 1u << 19, 52},
    {0x40005000u, RCC_APB1ENR, 1u << 20, 53},
    {0x40011400u, RCC_APB2ENR, 1u << 5, 71},
};

using Queue = ByteQueue<kQueueSize>;

struct Unit {
    bool started = false;
    // Holds the owner's control words with the bits start adds. The live CR1 can differ from it in
    // TXEIE and TCIE, which the driver switches while it sends.
    Config config{};
    LineEventHandler handler = nullptr;
    void *arg = nullptr;
    Queue input;
    Queue output;
    uint32_t overruns = 0;
};
Unit units[kUnitCount + 1];

bool valid(uint8_t number)
{
    // Zero is refused because table index 0 has no registers behind it. Helpers such as
    // unit_register index the tables unchecked, so the number has to be tested before they are
    // called.
    return number >= 1 && number <= kUnitCount;
}

uint32_t unit_register(uint8_t number, uint32_t offset)
{
    return kUnits[number].base + offset;
}

uint32_t bus_clock(uint8_t number)
{
    return kUnits[number].enable_register == RCC_APB2ENR ? bus_clocks().apb2_hz : bus_clocks().apb1_hz;
}

void tell(Unit &u, uint32_t events)
{
    if (u.handler != nullptr && events != 0) {
        u.handler(u.arg, events);
    }
}

// Sends what waits byte by byte, on a unit that transmits without its interrupt.
void send_polled(uint8_t number)
{
    Unit &u = units[number];
    uint8_t byte;
    while (u.output.pop(byte)) {
        // Waits for the data register to empty before it is overwritten. The function returns once
        // the last byte is in that register, which is before the byte has left on the line.
        while ((reg(unit_register(number, SR)) & SR_TXE) == 0) {
        }
        reg(unit_register(number, DR)) = byte;
    }
}

// Starts the transmitter's interrupt when bytes wait and DMA does not send them.
void kick_tx(uint8_t number)
{
    const Unit &u = units[number];
    if (u.started && u.config.polled_tx) {
        send_polled(number);
    } else if (u.started && u.output.size() > 0 && (u.config.cr3 & CR3_DMAT) == 0) {
        // The interrupt handler rewrites CR1 too, so this read-modify-write must not interleave
        // with it. write_control already holds a lock when it calls here, so SysLock has to nest.
        kernel::SysLock lock;
        reg(unit_register(number, CR1)) |= CR1_TXEIE;
    }
}

}  // namespace

void start(uint8_t number, const Config &config, LineEventHandler handler, void *arg)
{
    // A speed of zero would divide by zero in the BRR calculation below.
    if (!valid(number) || config.speed == 0) {
        return;
    }
    Unit &u = units[number];
    // The handler stays off until the setup is done, so it cannot run on a half-written config.
    kernel::target::irq_disable(kUnits[number].irq);
    reg(kUnits[number].enable_register) |= kUnits[number].enable_bit;
    u.config = config;
    u.config.cr1 |= CR1_UE | CR1_TE | CR1_RE | CR1_RXNEIE;
    u.handler = handler;
    u.arg = arg;
    reg(unit_register(number, CR1)) = 0;
    // Adding half the speed rounds to the nearest divider instead of down: a 42 MHz bus clock at
    // 115200 gives 42057600 / 115200 = 365, where plain division gives 364.
    reg(unit_register(number, BRR)) = (bus_clock(number) + config.speed / 2) / config.speed;
    reg(unit_register(number, CR2)) = u.config.cr2;
    reg(unit_register(number, CR3)) = u.config.cr3;
    // CR1 goes last because its UE bit switches the unit on. TXEIE is left out since an empty data
    // register would raise the interrupt at once; kick_tx sets it when bytes wait.
    reg(unit_register(number, CR1)) = u.config.cr1 & ~CR1_TXEIE;
    u.started = true;
    kernel::target::irq_enable(kUnits[number].irq, kernel::target::priority_level(UART_IRQ_LEVEL));
    // write refuses bytes until the unit is started and stop clears the queue, so bytes can wait
    // here when a running unit is started again.
    kick_tx(number);
}

void stop(uint8_t number)
{
    if (!valid(number)) {
        return;
    }
    Unit &u = units[number];
    kernel::target::irq_disable(kUnits[number].irq);
    reg(unit_register(number, CR1)) = 0;
    u.started = false;
    // running_config then shows the unit as off while its other settings stay readable.
    u.config.cr1 &= ~CR1_UE;
    u.input.clear();
    u.output.clear();
}

bool started(uint8_t number)
{
    return valid(number) && units[number].started;
}

Config running_config(uint8_t number)
{
    return valid(number) ? units[number].config : Config{};
}

// Takes the words as given, without the bits start adds: a cr1 lacking CR1_UE or CR1_RXNEIE turns
// off the unit or its receive interrupt.
void write_control(uint8_t number, uint32_t cr1, uint32_t cr2, uint32_t cr3)
{
    if (!valid(number)) {
        return;
    }
    Unit &u = units[number];
    kernel::SysLock lock;
    u.config.cr1 = cr1;
    u.config.cr2 = cr2;
    u.config.cr3 = cr3;
    // The transmitter's interrupt stays the driver's own.
    const uint32_t tx_interrupt = reg(unit_register(number, CR1)) & CR1_TXEIE;
    reg(unit_register(number, CR2)) = cr2;
    reg(unit_register(number, CR3)) = cr3;
    reg(unit_register(number, CR1)) = (cr1 & ~CR1_TXEIE) | tx_interrupt;
    // If the new cr3 drops CR3_DMAT, bytes already queued pass to the interrupt, which has to be
    // started for them here.
    kick_tx(number);
}

size_t read(uint8_t number, uint8_t *data, size_t n)
{
    if (!valid(number)) {
        return 0;
    }
    size_t count = 0;
    while (count < n && units[number].input.pop(data[count])) {
        count++;
    }
    return count;
}

// Returns how many bytes the queue took: 100 bytes offered with 40 places free gives 40, and the
// caller has to offer the rest again. With polled_tx set, the call lasts until the queue has been
// emptied into the data register.
size_t write(uint8_t number, const uint8_t *data, size_t n)
{
    if (!valid(number) || !units[number].started) {
        return 0;
    }
    size_t count = 0;
    while (count < n && units[number].output.push(data[count])) {
        count++;
    }
    kick_tx(number);
    return count;
}

size_t output_pending(uint8_t number)
{
    return valid(number) ? units[number].output.size() : 0;
}

// The idle flag clears by a read of the status and then of the data register.
void clear_idle(uint8_t number)
{
    if (valid(number)) {
        // on_interrupt reports an idle line without clearing the flag, so the interrupt returns
        // until this pair of reads is done. The data read also takes a received byte out of the
        // register without queueing it.
        const uint32_t status = reg(unit_register(number, SR));
        const uint32_t data = reg(unit_register(number, DR));
        (void)status;
        (void)data;
    }
}

void set_pin(uint8_t number, Pin pin, PinMode mode, Pull pull)
{
    const Line l = valid(number) ? uart_pin_line(number, pin) : kNoLine;
    if (l == kNoLine) {
        return;
    }
    const uint32_t pulls = pull == Pull::up ? MODE_PULL_UP : (pull == Pull::down ? MODE_PULL_DOWN : 0);
    const uint32_t modes = mode == PinMode::alternate ? mode_alternate(uart_pin_function(number, pin))
                           : mode == PinMode::output  ? MODE_OUTPUT
                                                      : MODE_INPUT;
    line_set_mode(l, modes | pulls | MODE_SPEED_HIGH);
}

void write_pin(uint8_t number, Pin pin, bool high)
{
    const Line l = valid(number) ? uart_pin_line(number, pin) : kNoLine;
    // A pad in input or alternate mode is left alone, so set_pin with PinMode::output has to come
    // first.
    if (l != kNoLine && (line_read_mode(l) & MODE_MASK) == MODE_OUTPUT) {
        line_write(l, high ? 1 : 0);
    }
}

bool read_pin(uint8_t number, Pin pin)
{
    const Line l = valid(number) ? uart_pin_line(number, pin) : kNoLine;
    // A pin without a line reads as false, the same as a low one.
    return l != kNoLine && line_read(l) != 0;
}

namespace {

// The unit's interrupt: received bytes into the input queue, the output queue into
// the data register, and the line events the owner asked for.
void on_interrupt(uint8_t number)
{
    Unit &u = units[number];
    // TXEIE and TCIE are tested in the live register, since u.config does not follow the driver's
    // switching. The value is a snapshot: a TCIE set further down counts from the next interrupt
    // on.
    const uint32_t cr1 = reg(unit_register(number, CR1));
    const uint32_t sr = reg(unit_register(number, SR));
    uint32_t events = 0;
    if ((sr & SR_PE) != 0 && (u.config.cr1 & CR1_PCE) != 0) {
        events |= EVENT_PARITY;
    }
    // With CR3_DMAR set, DMA takes the bytes from the data register, and a read here would steal
    // them.
    if ((sr & (SR_RXNE | SR_ERRORS)) != 0 && (u.config.cr3 & CR3_DMAR) == 0) {
        const uint8_t byte = uint8_t(reg(unit_register(number, DR)));  // also clears the error flags
        // An error flag without RXNE brings no byte to queue. When the queue is full the new byte
        // is dropped and counted, and the older ones stay.
        if ((sr & SR_RXNE) != 0 && !u.input.push(byte)) {
            u.overruns++;
        }
    }
    if ((sr & SR_IDLE) != 0 && (cr1 & CR1_IDLEIE) != 0) {
        events |= EVENT_IDLE;
    }
    if ((sr & SR_TXE) != 0 && (cr1 & CR1_TXEIE) != 0) {
        uint8_t byte;
        if (u.output.pop(byte)) {
            reg(unit_register(number, DR)) = byte;
        }
        // With three bytes queued, the third interrupt pops the last one and swaps TXEIE for TCIE,
        // because an empty register would otherwise keep interrupting. EVENT_TX_EMPTY is told now,
        // and EVENT_TX_END once the last byte has left the line.
        if (u.output.size() == 0) {
            reg(unit_register(number, CR1)) = (reg(unit_register(number, CR1)) & ~CR1_TXEIE) | CR1_TCIE;
            events |= EVENT_TX_EMPTY;
        }
    }
    if ((sr & SR_TC) != 0 && (cr1 & CR1_TCIE) != 0) {
        // These flags clear on a written zero and ignore a written one, so the inverted mask
        // clears TC alone.
        reg(unit_register(number, SR)) = ~SR_TC;
        if ((u.config.cr1 & CR1_TCIE) == 0) {
            reg(unit_register(number, CR1)) &= ~CR1_TCIE;  // only the driver's wait for the end
        }
        events |= EVENT_TX_END;
    }
    tell(u, events);
}

}  // namespace

}  // namespace mcu::uart

extern "C" {
void USART1_IRQHandler() { mcu::uart::on_interrupt(1); }
void USART2_IRQHandler() { mcu::uart::on_interrupt(2); }
void USART3_IRQHandler() { mcu::uart::on_interrupt(3); }
void UART4_IRQHandler() { mcu::uart::on_interrupt(4); }
void UART5_IRQHandler() { mcu::uart::on_interrupt(5); }
void USART6_IRQHandler() { mcu::uart::on_interrupt(6); }
}

namespace mcu::uart {

namespace {
struct PinLine {
    Line line = kNoLine;
    uint8_t function = 0;
};
// The second index is the pin's numeric value, which is used unchecked, so it has to stay within 0
// to 3.
PinLine pin_lines[kUnitCount + 1][4];
}  // namespace

void set_pin_line(uint8_t unit, Pin pin, Line line, uint8_t alternate_function)
{
    if (valid(unit)) {
        pin_lines[unit][int(pin)] = PinLine{line, alternate_function};
    }
}

Line uart_pin_line(uint8_t unit, Pin pin)
{
    return valid(unit) ? pin_lines[unit][int(pin)].line : kNoLine;
}

uint8_t uart_pin_function(uint8_t unit, Pin pin)
{
    // Zero is also a real alternate function number, so uart_pin_line is what tells whether a pin
    // was named.
    return valid(unit) ? pin_lines[unit][int(pin)].function : 0;
}

}  // namespace mcu::uart
