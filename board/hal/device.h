#pragma once

#include <cstdint>

#include "board/hal/bound_function.h"
#include "board/hal/functor.h"
#include "board/hal/semaphores.h"

namespace NV_HAL {

// How a sensor driver talks to its chip on a bus: register reads and writes, optional
// register banks, "checked" registers verified in the background, and periodic
// callbacks on the bus's own thread.
//
// Every device has a 32-bit bus id that names it across reboots (calibrations store it):
// bits 0-2 the bus type, 3-7 the bus number, 8-15 the address (I2C address, SPI device
// number, CAN node id), 16-23 the device type chosen by the driver.
//
// Every transfer needs the bus semaphore (get_semaphore()); periodic callbacks already
// hold it.
class Device {
public:
    enum BusType : uint8_t {
        BUS_TYPE_UNKNOWN = 0,
        BUS_TYPE_I2C = 1,
        BUS_TYPE_SPI = 2,
        BUS_TYPE_DRONECAN = 3,
    };

    enum Speed : uint8_t {
        SPEED_HIGH = 0,
        SPEED_LOW = 1,
    };

    struct checkreg {
        uint8_t bank;
        uint8_t regnum;
        uint8_t value;
    };

    // Command header of a command-based (quad SPI) flash device.
    struct CommandHeader {
        uint32_t cmd;
        uint32_t cfg;
        uint32_t addr;
        uint32_t alt;
        uint32_t dummy;
    };

    using PeriodicCb = Functor;
    using PeriodicHandle = void *;
    // Selects a register bank; false when that failed.
    using BankSelectCb = BoundFunction<bool(uint8_t bank)>;
    // Told about every register access: register, data, length, whether it was a write.
    using RegisterRWCb = BoundFunction<void(uint8_t reg, uint8_t *data, uint32_t length, bool is_write)>;
    using CompletionFn = void (*)();

    explicit Device(BusType type) { bus_id = uint32_t(type) & 7u; }

    virtual ~Device();

    virtual void set_address(uint8_t) {}
    virtual bool set_speed(Speed speed) = 0;
    // A write of `n_send` bytes followed by a read of `n_receive` bytes.
    virtual bool transfer(const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive) = 0;
    virtual void set_cmd_header(const CommandHeader &) {}
    virtual bool enter_xip_mode(void **) { return false; }
    virtual bool exit_xip_mode() { return false; }
    virtual void set_register_rw_callback(RegisterRWCb callback) { register_rw_callback = callback; }
    virtual Semaphore *get_semaphore() = 0;
    // Calls `callback` every `period_usec` on the bus thread, holding the bus semaphore.
    // Null when it cannot be registered.
    virtual PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb callback) = 0;
    // From the callback itself only: a new period, the next call one period from now.
    virtual bool adjust_periodic_callback(PeriodicHandle handle, uint32_t period_usec) = 0;
    virtual bool unregister_callback(PeriodicHandle) { return false; }
    virtual void setup_bankselect_callback(BankSelectCb callback) { bank_select_callback = callback; }
    virtual void deregister_bankselect_callback() { bank_select_callback = BankSelectCb(); }
    virtual void register_completion_callback(Functor) {}
    virtual void register_completion_callback(CompletionFn) {}
    virtual bool set_chip_select(bool) { return false; }
    virtual void set_retries(uint8_t) {}

    // Register helpers; the caller holds the bus semaphore.
    bool read_registers(uint8_t first_reg, uint8_t *receive, uint32_t n);
    bool write_register(uint8_t reg, uint8_t value, bool checked = false);
    bool transfer_bank(uint8_t bank, const uint8_t *send, uint32_t n_send, uint8_t *receive, uint32_t n_receive);
    bool read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *receive, uint32_t n);
    bool write_bank_register(uint8_t bank, uint8_t reg, uint8_t value, bool checked = false);
    bool read(uint8_t *receive, uint32_t n) { return transfer(nullptr, 0, receive, n); }

    // A table of `n` checked registers, one checked every `frequency` calls of
    // check_next_register. False when the table cannot be allocated.
    bool setup_checked_registers(uint8_t n, uint8_t frequency = 10);
    void set_checked_register(uint8_t reg, uint8_t value) { set_checked_register(0, reg, value); }
    void set_checked_register(uint8_t bank, uint8_t reg, uint8_t value);
    // True unless the register checked in this call read wrong twice: it is then written
    // back and recorded as the last failure.
    bool check_next_register();
    bool check_next_register(checkreg &fail);

    // OR-ed into the register number of every register read.
    void set_read_flag(uint8_t flag) { read_flag = flag; }

    void set_device_type(uint8_t devtype) { bus_id = change_bus_id(bus_id, devtype); }
    uint32_t get_bus_id() const { return bus_id; }
    uint32_t get_bus_id_devtype(uint8_t devtype) const { return change_bus_id(bus_id, devtype); }
    BusType bus_type() const { return BusType(bus_id & 7u); }
    uint8_t bus_num() const { return uint8_t((bus_id >> 3) & 0x1Fu); }
    uint8_t get_bus_address() const { return uint8_t(bus_id >> 8); }
    uint8_t get_devtype() const { return uint8_t(bus_id >> 16); }

    static uint32_t make_bus_id(BusType bus_type, uint8_t bus, uint8_t address, uint8_t devtype)
    {
        return (uint32_t(bus_type) & 7u) | ((uint32_t(bus) & 0x1Fu) << 3) | (uint32_t(address) << 8) |
               (uint32_t(devtype) << 16);
    }
    // `id` with its device type replaced.
    static uint32_t change_bus_id(uint32_t id, uint8_t devtype)
    {
        return (id & ~0x00FF0000u) | (uint32_t(devtype) << 16);
    }
    static BusType devid_get_bus_type(uint32_t id) { return BusType(id & 7u); }

protected:
    // Sets the bus number and address fields; the bus type is set by the constructor.
    void set_bus_id_location(uint8_t bus, uint8_t address)
    {
        bus_id = make_bus_id(bus_type(), bus, address, get_devtype());
    }

    uint8_t read_flag = 0;
    uint32_t bus_id = 0;
    BankSelectCb bank_select_callback;
    RegisterRWCb register_rw_callback;

private:
    struct {
        uint8_t n_allocated;
        uint8_t n_set;
        uint8_t next;
        uint8_t frequency;
        uint8_t counter;
        checkreg last_reg_fail;
        checkreg *regs;
    } checked{};
};

}  // namespace NV_HAL
