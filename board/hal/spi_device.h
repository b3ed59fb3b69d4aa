#pragma once

#include <cstdint>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"

namespace NV_HAL {

class SPIDevice : public Device {
public:
    SPIDevice() : Device(BUS_TYPE_SPI) {}

    // Exchanges `n` bytes: `send` goes out while `receive` fills.
    virtual bool transfer_fullduplex(const uint8_t *send, uint8_t *receive, uint32_t n) = 0;
    // `n` clock bytes with no chip select asserted.
    virtual bool clock_pulse(uint32_t) { return false; }
    // Runs the high speed at the high-speed clock divided by `n` + 1.
    virtual void set_slowdown(uint8_t) {}
};

// The board's SPI devices, known by name.
class SPIDeviceManager {
public:
    // A new device object for the named device; null when the board has none.
    virtual OwnPtr<SPIDevice> get_device(const char *name) = 0;
    virtual void set_register_rw_callback(const char *, Device::RegisterRWCb) {}
    virtual uint8_t get_count() { return 0; }
    virtual const char *get_device_name(uint8_t) { return nullptr; }

protected:
    ~SPIDeviceManager() = default;
};

}  // namespace NV_HAL
