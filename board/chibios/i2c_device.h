#pragma once

#include <cstdint>

#include "board/chibios/shared_dma.h"
#include "board/chibios/bus_tables.h"
#include "board/chibios/device_bus.h"
#include "board/hal/i2c_device.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/i2c.h"

namespace ChibiOS {

// One I2C bus shared by the devices on it. It runs at the lowest clock any of its
// devices asked for.
class I2CBus : public DeviceBus {
public:
    static constexpr kernel::Priority THREAD_PRIORITY = 176;
    static constexpr uint32_t DEFAULT_CLOCK = 100000;
    // Bus clear: toggles of SCL (two per clock pulse) and the time between them.
    static constexpr uint8_t CLEAR_TOGGLES = 20;
    static constexpr kernel::Interval CLEAR_TOGGLE_US = 10;

    explicit I2CBus(uint8_t bus_index);
    const I2CBusDesc &desc() const { return i2c_bus_table[busnum]; }
    uint8_t controller() const { return desc().controller; }

    // The clock and data lines that the alternate pin configuration gives the bus (0:
    // none; a bus without both lines cannot transfer).
    mcu::Line scl_line() const;
    mcu::Line sda_line() const;
    bool has_lines() const { return scl_line() != mcu::kNoLine && sda_line() != mcu::kNoLine; }

    // Clocks SCL by hand so that a device holding SDA low lets go.
    void clear_bus();
    // Samples SDA as a plain input.
    bool read_sda();

    Shared_DMA dma_handle;
    mcu::I2cConfig i2ccfg{mcu::I2cMode::i2c, DEFAULT_CLOCK, mcu::I2cDuty::standard};
    uint32_t busclock = DEFAULT_CLOCK;
    uint8_t busnum;
    kernel::Mutex dma_lock;

private:
    void dma_deallocate(Shared_DMA *);
};

class I2CDevice : public NV_HAL::I2CDevice {
public:
    static constexpr uint8_t DEFAULT_RETRIES = 2;

    I2CDevice(I2CBus &bus, uint8_t address, bool use_smbus, uint32_t timeout_ms);
    ~I2CDevice() override;

    void set_address(uint8_t address) override;
    void set_retries(uint8_t retries) override { this->retries = retries; }
    void set_split_transfers(bool set) override { split_transfers = set; }
    bool set_speed(Speed) override { return true; }
    // False (with a console message) unless the caller holds the bus semaphore; false at
    // once, touching nothing, on a bus without lines.
    bool transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive) override;
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    NV_HAL::Semaphore *get_semaphore() override { return &bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_usec) override;

    const char *get_name() const { return name; }

    // Time-out of a transfer of `n` bytes: twice the bytes' line time at `bus_clock`,
    // plus 1 ms, at least `minimum_ms`.
    static uint32_t transfer_timeout_ms(uint32_t n, uint32_t bus_clock, uint32_t minimum_ms);

private:
    bool _transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive);
    mcu::I2cResult attempt(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive,
                           bool &isr_flood);

    I2CBus &bus;
    char name[16];
    uint8_t address;
    uint8_t retries = DEFAULT_RETRIES;
    bool split_transfers = false;
    bool use_smbus;
    uint32_t timeout_ms;
};

class I2CDeviceManager : public NV_HAL::I2CDeviceManager {
public:
    I2CDeviceManager();

    // Null for a bus the board does not have. A `bus_clock` below the bus's clock lowers
    // it for every device on the bus.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock = 400000,
                                                 bool use_smbus = false, uint32_t timeout_ms = 4) override;
    using NV_HAL::I2CDeviceManager::get_device;

    uint32_t get_bus_mask() const override { return I2C_BUS_MASK; }
    uint32_t get_bus_mask_internal() const override { return I2C_BUS_MASK_INTERNAL; }
    uint32_t get_bus_mask_external() const override { return I2C_BUS_MASK_EXTERNAL; }

    I2CBus &bus(uint8_t index) { return businfo[index]; }

private:
    I2CBus businfo[I2C_BUS_COUNT]{I2CBus(0), I2CBus(1)};
};

}  // namespace ChibiOS
