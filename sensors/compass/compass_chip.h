#pragma once

#include <stdint.h>

#include <new>
#include <utility>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "core/math/rotation.h"
#include "sensors/compass/compass_backend.h"

// What the drivers of compass chips on a bus share: the probe's rotation and external
// flag, the state slot registration gave, and the registration itself.
class NV_Compass_Chip : public NV_Compass_Backend {
public:
    void read() override { drain_accumulated_samples(_instance); }

protected:
    NV_Compass_Chip(bool force_external, Rotation rotation) : _force_external(force_external), _rotation(rotation) {}

    // Claims a slot for `bus_id` and gives it the id, the probe's rotation and, when the
    // probe forced it, the external flag. False when the compass got no slot.
    bool register_chip(uint32_t bus_id);
    bool external() const { return is_external(_instance); }
    // Console: "<name> found on bus <bus> id <bus id> address 0x<address>".
    static void announce_found(const char *name, const NV_HAL::Device &dev);
    // Sets `reset_bit` in `reg` until the chip, `wait_ms` later, has cleared it again; at
    // most `attempts` times, waiting `failed_write_wait_ms` after a write that failed.
    static bool soft_reset(NV_HAL::Device &dev, uint8_t reg, uint8_t reset_bit, uint8_t attempts, uint16_t wait_ms,
                           uint16_t failed_write_wait_ms);
    // Reads `n` data bytes from `data_reg` when status register `status_reg` shows
    // `ready_mask`; false when not ready or a transfer failed.
    static bool read_when_ready(NV_HAL::Device &dev, uint8_t status_reg, uint8_t ready_mask, uint8_t data_reg,
                                uint8_t *data, uint32_t n);

    // Builds a driver on `bus` and starts it; null (with the driver deleted) when no
    // chip of its kind answered or the compass got no slot.
    template <typename Driver, typename Bus>
    static NV_Compass_Backend *probe_driver(Bus bus, bool force_external, Rotation rotation)
    {
        if (!bus) {
            return nullptr;
        }
        Driver *driver = new (std::nothrow) Driver(std::move(bus), force_external, rotation);
        if (driver == nullptr || !driver->init()) {
            delete driver;
            return nullptr;
        }
        return driver;
    }

    uint8_t _instance = 0;
    const bool _force_external;
    const Rotation _rotation;
};

// Register bytes into signed 16-bit values.
inline int16_t le16(const uint8_t *b) { return int16_t(uint16_t(b[0] | (b[1] << 8))); }
inline int16_t be16(const uint8_t *b) { return int16_t(uint16_t((b[0] << 8) | b[1])); }
