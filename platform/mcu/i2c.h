// The I2C controllers as master: configuration, and blocking transfers with a time-out.
//
// Controllers are numbered 1-3 (I2C1-I2C3). A transfer is a write followed by a
// repeated-start read, or a read alone. After a time-out the controller is locked
// until it is stopped and started again.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

constexpr uint8_t kI2cControllers = 3;

enum class I2cMode : uint8_t { i2c = 1, smbus_device = 2, smbus_host = 3 };
enum class I2cDuty : uint8_t { standard = 1, fast_2 = 2, fast_16_9 = 3 };

struct I2cConfig {
    I2cMode mode;
    uint32_t clock_speed;  // Hz
    I2cDuty duty;
};

// Error flags of the last transfer.
constexpr uint32_t kI2cBusError = 1u << 0;
constexpr uint32_t kI2cArbitrationLost = 1u << 1;
constexpr uint32_t kI2cAckFailure = 1u << 2;
constexpr uint32_t kI2cOverrun = 1u << 3;
constexpr uint32_t kI2cTimeout = 1u << 5;
// The transfer raised more interrupts than a transfer of its size can: the
// controller was stopped to keep the processor from drowning in them.
constexpr uint32_t kI2cIsrLimit = 1u << 7;

enum class I2cResult : int8_t { ok = 0, error = -1, timeout = -2 };

// The controller's lock for the length of a transaction (a kernel mutex).
void i2c_acquire_bus(uint8_t controller);
void i2c_release_bus(uint8_t controller);

void i2c_start(uint8_t controller, const I2cConfig &config);
// Stops the controller without waiting for the bus to become free.
void i2c_soft_stop(uint8_t controller);

// Thread calls. `address` is the 7-bit address. A write of `n_send` bytes, then, when
// `n_receive` > 0, a read of `n_receive` bytes after a repeated start.
I2cResult i2c_master_transmit(uint8_t controller, uint8_t address, const uint8_t *send, size_t n_send,
                              uint8_t *receive, size_t n_receive, uint32_t timeout_ms);
I2cResult i2c_master_receive(uint8_t controller, uint8_t address, uint8_t *receive, size_t n_receive,
                             uint32_t timeout_ms);

// Error flags and interrupts counted in the last transfer.
uint32_t i2c_errors(uint8_t controller);
uint32_t i2c_isr_count(uint8_t controller);

}  // namespace mcu
