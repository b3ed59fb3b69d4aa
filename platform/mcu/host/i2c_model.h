// The host's I2C controllers. Device models answer at their 7-bit address; an address
// without a model NACKs after the address byte. A transfer takes the line time of its
// bytes (9 clocks each, with the acknowledge) at the configured clock.
//
// Faults: transfers that never complete (the controller's time-out), an isr flood, and
// a device that holds the data line low until it has seen a number of clock pulses on
// SCL (the stuck slave that a bus clear frees).
#pragma once

#include <stdint.h>

#include "platform/mcu/i2c.h"
#include "platform/mcu/gpio.h"

namespace mcu::host {

class I2cTarget {
public:
    // The address phase of a write (`read` false) or a read; true acknowledges.
    virtual bool start(bool read) = 0;
    // A byte written by the controller; true acknowledges.
    virtual bool write(uint8_t byte) = 0;
    // The next byte the controller reads.
    virtual uint8_t read() = 0;
    virtual void stop() = 0;

protected:
    ~I2cTarget() = default;
};

// Puts `target` at `address` on `controller` (replacing a model already there).
void i2c_attach(uint8_t controller, uint8_t address, I2cTarget *target);
void i2c_detach(I2cTarget *target);

// The pins the controller is routed to on this board. The bus pull-ups then hold both
// high; the held-SDA fault pulls SDA low and counts the pulses clocked on SCL. Route
// after the pads' power-on (gpio_power_on), which forgets what drives them.
void i2c_route(uint8_t controller, Line scl, Line sda);

// Fault: the next `count` transfers never complete.
void i2c_inject_timeouts(uint8_t controller, uint32_t count);
// Fault: the next transfer ends with the isr-limit error.
void i2c_inject_isr_flood(uint8_t controller);
// Fault: a device holds SDA low until it has seen `pulses` clock pulses on SCL; while
// it does the controller cannot start and every transfer times out.
void i2c_hold_sda_low(uint8_t controller, uint32_t pulses);
bool i2c_sda_held(uint8_t controller);

struct I2cStats {
    uint32_t transfers;     // started by the firmware
    uint32_t completed;     // ended with every byte acknowledged
    uint32_t nacks;
    uint32_t timeouts;
    uint32_t scl_pulses;    // pulses clocked by hand on the SCL pin
    uint32_t clock_speed;   // Hz, of the configuration in use
    I2cMode mode;
};
I2cStats i2c_stats(uint8_t controller);

// Every controller stopped, unlocked, without models, routes or faults.
void i2c_reset();

}  // namespace mcu::host
