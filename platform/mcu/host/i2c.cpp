// Host I2C controllers on the simulated clock.
#include <new>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/i2c_model.h"
#include "platform/mcu/host/gpio_model.h"

namespace mcu {

namespace {

constexpr uint8_t kAddresses = 128;
constexpr uint32_t kClocksPerByte = 9;
// The completion's message for a failed transfer (time-outs are the kernel's own).
constexpr kernel::Message kMsgFailed = 1;

struct Controller {
    kernel::Mutex lock;
    bool started = false;
    bool locked = false;  // after a time-out, until stopped
    I2cConfig config{};
    host::I2cTarget *targets[kAddresses] = {};
    Line scl = kNoLine;
    Line sda = kNoLine;
    uint32_t sda_release_pulses = 0;  // 0: SDA free
    uint32_t timeouts_to_inject = 0;
    bool isr_flood = false;

    // The transfer in progress.
    kernel::ThreadReference waiter;
    // Set while a completion is posted, so that a time-out knows whether there is an event to
    // cancel.
    sim::EventId pending = sim::kNoEvent;
    uint8_t address = 0;
    const uint8_t *send = nullptr;
    size_t n_send = 0;
    uint8_t *receive = nullptr;
    size_t n_receive = 0;

    uint32_t errors = 0;
    uint32_t isr_count = 0;
    host::I2cStats stats{};
};

Controller controllers[kI2cControllers];

Controller *get(uint8_t controller)
{
    if (controller < 1 || controller > kI2cControllers) {
        kernel::halt("no such I2C controller");
    }
    return &controllers[controller - 1];
}

// The bus's pull-ups hold both lines high unless a device holds SDA low.
void drive_sda(const Controller &c)
{
    if (c.sda != kNoLine) {
        host::pin_drive(c.sda, c.sda_release_pulses > 0 ? 0 : 1);
    }
}

// Rising edges that the processor drives on a routed SCL pin by hand are clock pulses;
// enough of them free a held SDA.
void scl_changed(Line line, uint8_t level, void *)
{
    // Counts just the pulses made by hand: the pad must be in output mode, which leaves out a pad
    // handed to the controller as an alternate function.
    if (level == 0 || (line_read_mode(line) & MODE_MASK) != MODE_OUTPUT) {
        return;
    }
    for (Controller &c : controllers) {
        if (c.scl != line || c.scl == kNoLine) {
            continue;
        }
        c.stats.scl_pulses++;
        // Held for 9 pulses, SDA goes high on the ninth rising edge. The count is tested first so
        // that a free line's 0 does not wrap around.
        if (c.sda_release_pulses > 0 && --c.sda_release_pulses == 0) {
            drive_sda(c);
        }
    }
}

uint64_t line_time_us(size_t bytes, uint32_t hz)
{
    const uint64_t clocks = uint64_t(bytes) * kClocksPerByte + 2;  // plus start and stop
    // Rounds up to a whole microsecond: 3 bytes are 3 * 9 + 2 = 29 clocks, at 400 kHz 72.5 us, so
    // 73. The clock is not 0 here, since `i2c_start` halts on that and transfers need a started
    // controller.
    return (clocks * 1000000u + hz - 1) / hz;
}

// The bytes on the wire: the address phases and the data, or only the first address
// when nobody answers it.
size_t wire_bytes(const Controller &c)
{
    if (c.targets[c.address] == nullptr) {
        return 1;
    }
    // Each direction in use adds its own address byte: sending 1 and receiving 6 makes 9 bytes.
    size_t bytes = c.n_send + c.n_receive;
    bytes += c.n_send > 0 ? 1 : 0;
    bytes += c.n_receive > 0 ? 1 : 0;
    return bytes;
}

// Runs the transfer against the addressed model; false on the first NACK.
bool run_on_target(Controller &c)
{
    host::I2cTarget *t = c.targets[c.address];
    if (t == nullptr) {
        return false;
    }
    bool acked = true;
    if (c.n_send > 0) {
        acked = t->start(false);
        for (size_t i = 0; acked && i < c.n_send; i++) {
            acked = t->write(c.send[i]);
        }
    }
    if (acked && c.n_receive > 0) {
        // The read follows the write without a stop between them, as a repeated start, so a model
        // can keep the register address it was just sent.
        acked = t->start(true);
        for (size_t i = 0; acked && i < c.n_receive; i++) {
            c.receive[i] = t->read();
        }
    }
    // The model is told of the stop after a NACK too, so it can end its transaction. Bytes not
    // reached are left untouched in the receive buffer.
    t->stop();
    return acked;
}

void complete(void *p)
{
    Controller &c = *static_cast<Controller *>(p);
    // The event has fired, so it is forgotten before the waiter wakes; there is nothing left to
    // cancel.
    c.pending = sim::kNoEvent;
    c.isr_count = uint32_t(wire_bytes(c) + 2);
    kernel::Message result = kernel::kMsgOk;
    // The flood ends the transfer before the model is touched. It stays armed through transfers
    // that never complete, as it is cleared only here.
    if (c.isr_flood) {
        c.isr_flood = false;
        c.errors |= kI2cIsrLimit;
        result = kMsgFailed;
    } else if (!run_on_target(c)) {
        c.errors |= kI2cAckFailure;
        c.stats.nacks++;
        result = kMsgFailed;
    } else {
        c.stats.completed++;
    }
    kernel::resume_from_isr(c.waiter, result);
}

// Waits up to `timeout_ms` for the completion; long waits are made of several.
kernel::Message wait_completion(Controller &c, uint32_t timeout_ms)
{
    uint64_t left_us = uint64_t(timeout_ms) * 1000u;
    for (;;) {
        // The kernel takes a limited interval, so a longer time-out is waited in slices. A slice
        // that runs out starts the next one, and a time-out is returned only when no time is left;
        // any other message ends the wait at once.
        const kernel::Interval step = left_us > kernel::kLongestWait ? kernel::kLongestWait : kernel::Interval(left_us);
        const kernel::Message msg = kernel::suspend(c.waiter, step);
        left_us -= step;
        if (msg != kernel::kMsgTimeout || left_us == 0) {
            return msg;
        }
    }
}

I2cResult transfer(uint8_t controller, uint8_t address, const uint8_t *send, size_t n_send, uint8_t *receive,
                   size_t n_receive, uint32_t timeout_ms)
{
    Controller &c = *get(controller);
    c.errors = 0;
    c.isr_count = 0;
    // Refused without touching the bus or counting as a transfer. After a time-out this goes on
    // until the controller is stopped and started again.
    if (!c.started || c.locked) {
        c.errors = kI2cBusError;
        return I2cResult::error;
    }
    c.address = address & 0x7F;
    c.send = send;
    c.n_send = n_send;
    c.receive = receive;
    c.n_receive = n_receive;
    c.stats.transfers++;

    // Held from posting the completion to suspending, so that the completion finds the waiter in
    // place.
    kernel::SysLock lock;
    // No completion is posted in these cases, so the thread waits out its full time-out. An
    // injected time-out is used up even if a held SDA would have blocked the transfer anyway.
    const bool never_completes = c.sda_release_pulses > 0 || c.timeouts_to_inject > 0;
    if (c.timeouts_to_inject > 0) {
        c.timeouts_to_inject--;
    }
    if (!never_completes) {
        c.pending = kernel::host::clock().post_in(line_time_us(wire_bytes(c), c.config.clock_speed), complete, &c);
    }
    const kernel::Message msg = wait_completion(c, timeout_ms);
    if (msg == kernel::kMsgTimeout) {
        // A completion still posted would later write into a receive buffer whose owner has
        // already returned, and wake a thread that no longer waits for it.
        if (c.pending != sim::kNoEvent) {
            kernel::host::clock().events().cancel(c.pending);
            c.pending = sim::kNoEvent;
        }
        c.locked = true;
        c.errors |= kI2cTimeout;
        c.stats.timeouts++;
        return I2cResult::timeout;
    }
    return msg == kernel::kMsgOk ? I2cResult::ok : I2cResult::error;
}

}  // namespace

void i2c_acquire_bus(uint8_t controller)
{
    get(controller)->lock.lock();
}

void i2c_release_bus(uint8_t controller)
{
    get(controller)->lock.unlock();
}

void i2c_start(uint8_t controller, const I2cConfig &config)
{
    Controller &c = *get(controller);
    if (config.clock_speed == 0) {
        kernel::halt("I2C clock of 0 Hz");
    }
    // Starting does not clear the lock left by a time-out; recovery is `i2c_soft_stop` first, then
    // this.
    c.config = config;
    c.started = true;
    c.stats.clock_speed = config.clock_speed;
    c.stats.mode = config.mode;
}

void i2c_soft_stop(uint8_t controller)
{
    Controller &c = *get(controller);
    c.started = false;
    c.locked = false;
}

I2cResult i2c_master_transmit(uint8_t controller, uint8_t address, const uint8_t *send, size_t n_send,
                              uint8_t *receive, size_t n_receive, uint32_t timeout_ms)
{
    return transfer(controller, address, send, n_send, receive, n_receive, timeout_ms);
}

I2cResult i2c_master_receive(uint8_t controller, uint8_t address, uint8_t *receive, size_t n_receive,
                             uint32_t timeout_ms)
{
    return transfer(controller, address, nullptr, 0, receive, n_receive, timeout_ms);
}

uint32_t i2c_errors(uint8_t controller)
{
    return get(controller)->errors;
}

uint32_t i2c_isr_count(uint8_t controller)
{
    return get(controller)->isr_count;
}

namespace host {

void i2c_attach(uint8_t controller, uint8_t address, I2cTarget *target)
{
    get(controller)->targets[address & 0x7F] = target;
}

// Clears the model from every address of every controller. The tables hold plain pointers, so a
// model must be detached before it is destroyed.
void i2c_detach(I2cTarget *target)
{
    for (Controller &c : controllers) {
        for (I2cTarget *&t : c.targets) {
            if (t == target) {
                t = nullptr;
            }
        }
    }
}

void i2c_route(uint8_t controller, Line scl, Line sda)
{
    Controller &c = *get(controller);
    // Once, however often routed (the pads' power-on drops every listener).
    remove_level_listener(scl_changed, nullptr);
    if (!add_level_listener(scl_changed, nullptr)) {
        kernel::halt("no room for the I2C clock listener");
    }
    c.scl = scl;
    c.sda = sda;
    // With SCL held high from outside, an open-drain output rises whenever its latch returns to 1,
    // which gives `scl_changed` its edge to count.
    pin_drive(scl, 1);
    drive_sda(c);
}

void i2c_inject_timeouts(uint8_t controller, uint32_t count)
{
    get(controller)->timeouts_to_inject = count;
}

void i2c_inject_isr_flood(uint8_t controller)
{
    get(controller)->isr_flood = true;
}

void i2c_hold_sda_low(uint8_t controller, uint32_t pulses)
{
    Controller &c = *get(controller);
    // With `pulses` at 0 the line is free at once, which also ends an earlier hold.
    c.sda_release_pulses = pulses;
    drive_sda(c);
}

bool i2c_sda_held(uint8_t controller)
{
    return get(controller)->sda_release_pulses > 0;
}

I2cStats i2c_stats(uint8_t controller)
{
    return get(controller)->stats;
}

void i2c_reset()
{
    remove_level_listener(scl_changed, nullptr);
    for (Controller &c : controllers) {
        // Destroyed and built again in place, so the mutex and the thread reference start fresh
        // along with the plain fields. The routes are gone as well, and `i2c_route` must be called
        // again.
        c.~Controller();
        new (&c) Controller();
    }
}

}  // namespace host

}  // namespace mcu
