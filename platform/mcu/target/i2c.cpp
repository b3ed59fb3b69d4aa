// The STM32F405's I2C controllers as master, written from their registers: the
// clock from the bus clock and the duty cycle, and transfers driven by the event and
// error interrupts (address, bytes out, a repeated start, bytes in with the last one
// not acknowledged, the stop), the calling thread suspended until the end or its
// time-out.
#include "platform/mcu/i2c.h"

#include "platform/kernel/kernel.h"
#include "platform/kernel/target/cortex_m4.h"
#include "platform/mcu/target/registers.h"

namespace mcu {

using namespace target;

namespace {

// Runs blocking I2C master transfers on the numbered controllers. A transfer call fills that
// controller's record with address, buffers and direction, then run_transfer enables the
// interrupts, requests the start and suspends the thread. From there event_interrupt moves the
// transfer on from one status flag to the next, and finish wakes the thread with the result. The
// interrupt handlers and the thread share the record, so only one transfer per controller can be
// under way. i2c_start must come before the first transfer, and again after a time-out.
constexpr uint32_t CR1 = 0x00;
constexpr uint32_t CR2 = 0x04;
constexpr uint32_t DR = 0x10;
constexpr uint32_t SR1 = 0x14;
constexpr uint32_t SR2 = 0x18;
constexpr uint32_t CCR = 0x1C;
constexpr uint32_t TRISE = 0x20;
constexpr uint32_t CR1_PE = 1u << 0;
constexpr uint32_t CR1_SMBUS = 1u << 1;
constexpr uint32_t CR1_SMBTYPE = 1u << 3;
constexpr uint32_t CR1_START = 1u << 8;
constexpr uint32_t CR1_STOP = 1u << 9;
constexpr uint32_t CR1_ACK = 1u << 10;
constexpr uint32_t CR1_SWRST = 1u << 15;
constexpr uint32_t CR2_ITERREN = 1u << 8;
constexpr uint32_t CR2_ITEVTEN = 1u << 9;
constexpr uint32_t CR2_ITBUFEN = 1u << 10;
constexpr uint32_t SR1_SB = 1u << 0;
constexpr uint32_t SR1_ADDR = 1u << 1;
constexpr uint32_t SR1_BTF = 1u << 2;
constexpr uint32_t SR1_RXNE = 1u << 6;
constexpr uint32_t SR1_TXE = 1u << 7;
constexpr uint32_t SR1_BERR = 1u << 8;
constexpr uint32_t SR1_ARLO = 1u << 9;
constexpr uint32_t SR1_AF = 1u << 10;
constexpr uint32_t SR1_OVR = 1u << 11;
constexpr uint32_t CCR_FS = 1u << 15;
constexpr uint32_t CCR_DUTY = 1u << 14;
// The event and the error interrupt share this level, so neither preempts the other while both
// work on the same Controller.
constexpr uint8_t I2C_IRQ_LEVEL = 5;
// The message that wakes the thread after an error flag or too many interrupts.
constexpr kernel::Message kMsgFailed = -2;

struct ControllerInfo {
    uint32_t base;
    uint32_t enable_bit;
    uint8_t event_irq;
    uint8_t error_irq;
};
// Indexed directly by controller number. Entry 0 only fills the gap, and valid() keeps it from
// being used.
constexpr ControllerInfo kControllers[kI2cControllers + 1] = {
    {0, 0, 0, 0},
    {0x40005400u, 1u << 21, 31, 32},
    {0x40005800u, 1u << 22, 33, 34},
    {0x40005C00u, 1u << 23, 72, 73},
};

struct Controller {
    kernel::Mutex bus;
    I2cConfig config{};
    bool started = false;
    bool locked = false;  // after a time-out, until started again
    kernel::ThreadReference waiter;
    // The 7-bit address without the direction bit: 0x50 goes out as 0xA0 for writing and 0xA1 for
    // reading.
    uint8_t address = 0;
    // The interrupt advances this pointer and the receive pointer through the caller's own
    // buffers; nothing is copied, so both must stay valid until the transfer call returns.
    const uint8_t *send = nullptr;
    size_t n_send = 0;
    uint8_t *receive = nullptr;
    size_t n_receive = 0;
    // Direction of the current phase. A write followed by a read begins with false, and the
    // interrupt turns it true at the repeated start.
    bool reading = false;
    uint32_t errors = 0;
    uint32_t isr_count = 0;
    uint32_t isr_limit = 0;
};
Controller controllers[kI2cControllers + 1];

bool valid(uint8_t c)
{
    return c >= 1 && c <= kI2cControllers;
}

uint32_t i2c_register(uint8_t c, uint32_t offset)
{
    return kControllers[c].base + offset;
}

// Ends the transfer in interrupt context and wakes the thread with the result.
void finish(uint8_t c, kernel::Message result)
{
    // Silences the interrupt sources before the thread is resumed, so that a flag still set cannot
    // bring the handler back into a transfer that has ended.
    reg(i2c_register(c, CR2)) &= ~(CR2_ITEVTEN | CR2_ITBUFEN | CR2_ITERREN);
    kernel::resume_from_isr(controllers[c].waiter, result);
}

// The address flag clears only by reading SR1 and then SR2. Until that happens the controller
// holds the clock low, which gives begin_read time to set the acknowledge bit for the first byte.
void clear_addr(uint8_t c)
{
    const uint32_t sr1 = reg(i2c_register(c, SR1));
    const uint32_t sr2 = reg(i2c_register(c, SR2));
    (void)sr1;
    (void)sr2;
}

// The read phase after its address: a single byte is not acknowledged and the stop
// is set before the address flag is cleared.
void begin_read(uint8_t c)
{
    Controller &k = controllers[c];
    if (k.n_receive == 1) {
        reg(i2c_register(c, CR1)) &= ~CR1_ACK;
        clear_addr(c);
        reg(i2c_register(c, CR1)) |= CR1_STOP;
    } else {
        reg(i2c_register(c, CR1)) |= CR1_ACK;
        clear_addr(c);
    }
    // The receive-not-empty flag interrupts only with the buffer interrupts on, and
    // event_interrupt collects the bytes from there.
    reg(i2c_register(c, CR2)) |= CR2_ITBUFEN;
}

void event_interrupt(uint8_t c)
{
    Controller &k = controllers[c];
    // Bounds the handler runs of one transfer: a flag that no branch below clears would otherwise
    // re-enter the handler without end and the thread would not run again.
    if (++k.isr_count > k.isr_limit) {
        k.errors |= kI2cIsrLimit;
        reg(i2c_register(c, CR1)) |= CR1_STOP;
        finish(c, kMsgFailed);
        return;
    }
    const uint32_t sr1 = reg(i2c_register(c, SR1));
    // Reading SR1 and then writing the address to DR clears the start flag. It is tested first
    // because after a repeated start reading is already true, and the read branch below would
    // return without sending the address.
    if ((sr1 & SR1_SB) != 0) {
        reg(i2c_register(c, DR)) = uint32_t(k.address << 1) | (k.reading ? 1u : 0u);
        return;
    }
    if ((sr1 & SR1_ADDR) != 0) {
        if (k.reading) {
            begin_read(c);
        } else {
            clear_addr(c);
            reg(i2c_register(c, CR2)) |= CR2_ITBUFEN;
        }
        return;
    }
    if (k.reading) {
        if ((sr1 & SR1_RXNE) != 0) {
            *k.receive++ = uint8_t(reg(i2c_register(c, DR)));
            k.n_receive--;
            // With three bytes to read, the first leaves 2, the second leaves 1 and comes here,
            // and the third leaves 0 and finishes. A one-byte read goes from 1 straight to 0,
            // which is why begin_read has already done this step for it.
            if (k.n_receive == 1) {  // the next byte is the last: not acknowledged, then the stop
                reg(i2c_register(c, CR1)) = (reg(i2c_register(c, CR1)) & ~CR1_ACK) | CR1_STOP;
            }
            if (k.n_receive == 0) {
                finish(c, kernel::kMsgOk);
            }
        }
        return;
    }
    if ((sr1 & SR1_TXE) != 0 && k.n_send > 0) {
        reg(i2c_register(c, DR)) = *k.send++;
        k.n_send--;
        return;
    }
    // The byte-finished flag means that the shift register is empty too, not just DR. Only then
    // may the repeated start or the stop follow the last byte.
    if ((sr1 & SR1_BTF) != 0 && k.n_send == 0) {
        reg(i2c_register(c, CR2)) &= ~CR2_ITBUFEN;
        if (k.n_receive > 0) {
            // Makes the coming start event send the address with the read bit set.
            k.reading = true;
            reg(i2c_register(c, CR1)) |= CR1_START;  // repeated start for the read
        } else {
            reg(i2c_register(c, CR1)) |= CR1_STOP;
            finish(c, kernel::kMsgOk);
        }
    }
}

void error_interrupt(uint8_t c)
{
    Controller &k = controllers[c];
    const uint32_t sr1 = reg(i2c_register(c, SR1));
    k.errors |= ((sr1 & SR1_BERR) != 0 ? kI2cBusError : 0) | ((sr1 & SR1_ARLO) != 0 ? kI2cArbitrationLost : 0) |
                ((sr1 & SR1_AF) != 0 ? kI2cAckFailure : 0) | ((sr1 & SR1_OVR) != 0 ? kI2cOverrun : 0);
    // These error flags clear by writing 0, and a 1 written to the others leaves them unchanged.
    reg(i2c_register(c, SR1)) = sr1 & ~(SR1_BERR | SR1_ARLO | SR1_AF | SR1_OVR);
    if ((sr1 & SR1_ARLO) == 0) {
        reg(i2c_register(c, CR1)) |= CR1_STOP;  // after a lost arbitration the bus is another's
    }
    finish(c, kMsgFailed);
}

// Waits in steps of the kernel's longest wait until the end or `timeout_ms`.
I2cResult run_transfer(uint8_t c, uint32_t timeout_ms)
{
    Controller &k = controllers[c];
    k.errors = 0;
    k.isr_count = 0;
    // Two bytes out and six in allow 4 * 8 + 16 = 48 interrupts.
    k.isr_limit = uint32_t(4 * (k.n_send + k.n_receive) + 16);
    // Kept in 64 bits because a time-out above 4294967 ms would overflow 32 bits when counted in
    // microseconds.
    uint64_t left_us = uint64_t(timeout_ms) * 1000;
    // Held from before the start is requested, so that the transfer cannot end before the thread
    // is suspended and lose its wake-up.
    kernel::SysLock lock;
    reg(i2c_register(c, CR2)) |= CR2_ITEVTEN | CR2_ITERREN;
    reg(i2c_register(c, CR1)) |= CR1_START;
    for (;;) {
        // A time-out of 0 still waits one step of 1, then counts as expired.
        const kernel::Interval step = left_us > kernel::kLongestWait ? kernel::kLongestWait
                                                                      : kernel::Interval(left_us == 0 ? 1 : left_us);
        const kernel::Message m = kernel::suspend(k.waiter, step);
        if (m == kernel::kMsgOk) {
            return I2cResult::ok;
        }
        if (m != kernel::kMsgTimeout) {
            return I2cResult::error;
        }
        // Stops at zero instead of wrapping, as it would for the step of 1 taken with nothing
        // left.
        left_us -= left_us > step ? step : left_us;
        if (left_us == 0) {
            // The interrupts go off before the call returns, because the buffers may go away with
            // the caller. The locked flag then refuses transfers until i2c_start has reset the
            // controller.
            reg(i2c_register(c, CR2)) &= ~(CR2_ITEVTEN | CR2_ITBUFEN | CR2_ITERREN);
            k.errors |= kI2cTimeout;
            k.locked = true;
            return I2cResult::timeout;
        }
    }
}

}  // namespace

// The transfer functions do not take this mutex themselves. Threads sharing a controller must hold
// it around a transfer, and around reading its errors afterwards.
void i2c_acquire_bus(uint8_t controller)
{
    if (valid(controller)) {
        controllers[controller].bus.lock();
    }
}

void i2c_release_bus(uint8_t controller)
{
    if (valid(controller)) {
        controllers[controller].bus.unlock();
    }
}

// Also the way back from a time-out, since it resets the controller and clears locked. A clock
// speed of 0 is refused because it is a divisor below.
void i2c_start(uint8_t controller, const I2cConfig &config)
{
    if (!valid(controller) || config.clock_speed == 0) {
        return;
    }
    Controller &k = controllers[controller];
    const uint32_t pclk = bus_clocks().apb1_hz;
    const uint32_t mhz = pclk / 1000000u;
    reg(RCC_APB1ENR) |= kControllers[controller].enable_bit;
    reg(i2c_register(controller, CR1)) = CR1_SWRST;  // out of any state a time-out left
    // Ends the reset with the peripheral still disabled, which CCR and TRISE need in order to be
    // written.
    reg(i2c_register(controller, CR1)) = 0;
    reg(i2c_register(controller, CR2)) = mhz;
    uint32_t ccr;
    uint32_t trise;
    if (config.duty == I2cDuty::standard) {
        // High and low phase each last ccr bus clocks, hence the factor 2: 42 MHz for 100 kHz
        // gives 210. The hardware's minimum here is 4.
        ccr = pclk / (2 * config.clock_speed);
        ccr = ccr < 4 ? 4 : ccr;
        trise = mhz + 1;  // 1000 ns rise time
    } else {
        // The low and high phases are 2:1, three parts, or 16:9, twenty-five parts. With 42 MHz
        // and 400 kHz that gives 35 or, rounded down, 4.
        ccr = config.duty == I2cDuty::fast_2 ? pclk / (3 * config.clock_speed) | CCR_FS
                                             : pclk / (25 * config.clock_speed) | CCR_FS | CCR_DUTY;
        // Only the low twelve bits are the divider; zero there is raised to 1 without touching the
        // mode bits.
        ccr = (ccr & 0xFFFu) == 0 ? ccr | 1u : ccr;
        // With a 42 MHz bus clock this is 12 + 1 = 13.
        trise = mhz * 300 / 1000 + 1;  // 300 ns rise time
    }
    reg(i2c_register(controller, CCR)) = ccr;
    reg(i2c_register(controller, TRISE)) = trise;
    const uint32_t smbus = config.mode == I2cMode::i2c            ? 0
                           : config.mode == I2cMode::smbus_device ? CR1_SMBUS
                                                                   : (CR1_SMBUS | CR1_SMBTYPE);
    reg(i2c_register(controller, CR1)) = smbus | CR1_PE;
    kernel::target::irq_enable(kControllers[controller].event_irq, kernel::target::priority_level(I2C_IRQ_LEVEL));
    kernel::target::irq_enable(kControllers[controller].error_irq, kernel::target::priority_level(I2C_IRQ_LEVEL));
    k.config = config;
    k.started = true;
    k.locked = false;
}

// Leaves the bus clock of the controller on. Transfers are refused from here until the next
// i2c_start.
void i2c_soft_stop(uint8_t controller)
{
    if (!valid(controller)) {
        return;
    }
    kernel::target::irq_disable(kControllers[controller].event_irq);
    kernel::target::irq_disable(kControllers[controller].error_irq);
    reg(i2c_register(controller, CR1)) = 0;
    controllers[controller].started = false;
}

// Sends n_send bytes, then reads n_receive bytes after a repeated start without giving up the bus
// in between. With n_receive 0 it ends with a stop after the last byte sent; with n_send 0 it is a
// plain read.
I2cResult i2c_master_transmit(uint8_t controller, uint8_t address, const uint8_t *send, size_t n_send,
                              uint8_t *receive, size_t n_receive, uint32_t timeout_ms)
{
    if (!valid(controller) || !controllers[controller].started || controllers[controller].locked) {
        return I2cResult::error;
    }
    if (n_send == 0) {
        return i2c_master_receive(controller, address, receive, n_receive, timeout_ms);
    }
    Controller &k = controllers[controller];
    k.address = address;
    k.send = send;
    k.n_send = n_send;
    k.receive = receive;
    k.n_receive = n_receive;
    k.reading = false;
    return run_transfer(controller, timeout_ms);
}

// A length of 0 is refused because the interrupt ends a read by counting n_receive down to 0, and
// would wrap below it.
I2cResult i2c_master_receive(uint8_t controller, uint8_t address, uint8_t *receive, size_t n_receive,
                             uint32_t timeout_ms)
{
    if (!valid(controller) || !controllers[controller].started || controllers[controller].locked ||
        n_receive == 0) {
        return I2cResult::error;
    }
    Controller &k = controllers[controller];
    k.address = address;
    k.send = nullptr;
    k.n_send = 0;
    k.receive = receive;
    k.n_receive = n_receive;
    k.reading = true;
    return run_transfer(controller, timeout_ms);
}

// The flags stay until the next transfer begins. A call refused before run_transfer leaves those
// of the transfer before it.
uint32_t i2c_errors(uint8_t controller)
{
    return valid(controller) ? controllers[controller].errors : 0;
}

uint32_t i2c_isr_count(uint8_t controller)
{
    return valid(controller) ? controllers[controller].isr_count : 0;
}

}  // namespace mcu

extern "C" {
void I2C1_EV_IRQHandler() { mcu::event_interrupt(1); }
void I2C1_ER_IRQHandler() { mcu::error_interrupt(1); }
void I2C2_EV_IRQHandler() { mcu::event_interrupt(2); }
void I2C2_ER_IRQHandler() { mcu::error_interrupt(2); }
void I2C3_EV_IRQHandler() { mcu::event_interrupt(3); }
void I2C3_ER_IRQHandler() { mcu::error_interrupt(3); }
}
