#pragma once

#include <cstdint>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"

namespace NV_HAL {

class I2CDevice : public Device {
public:
    I2CDevice() : Device(BUS_TYPE_I2C) {}

    // `times` reads of `n` registers from `first_reg` in one bus transaction.
    virtual bool read_registers_multiple(uint8_t first_reg, uint8_t *receive, uint32_t n, uint8_t times) = 0;
    // Sends the write part and the read part of a transfer as two separate transfers.
    virtual void set_split_transfers(bool) {}
};

// The board's I2C buses.
class I2CDeviceManager {
public:
    // A new device object for the 7-bit `address` on `bus`; null for a bus the board does
    // not have. The bus runs at the lowest clock any of its devices asked for.
    virtual OwnPtr<I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock = 400000,
                                         bool use_smbus = false, uint32_t timeout_ms = 4) = 0;
    // Bus names to look a device up by.
    struct BusNames {
        const char *const *names;
        uint8_t count;
    };
    // A device on the first of the named buses.
    virtual OwnPtr<I2CDevice> get_device(const BusNames &, uint8_t) { return nullptr; }

    virtual uint32_t get_bus_mask() const = 0;
    virtual uint32_t get_bus_mask_internal() const = 0;
    virtual uint32_t get_bus_mask_external() const = 0;

protected:
    ~I2CDeviceManager() = default;
};

}  // namespace NV_HAL
