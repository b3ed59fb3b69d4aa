/*
 * Adapts the camera driver to the backend interface, leaving distance_to_target() at the base's 0.
 */
#pragma once

#include "control/precland/precland_backend.h"
#include "sensors/irlock/irlock_i2c.h"

// The target as the IR beacon camera on I2C sees it.
class SK_PrecLand_IRLock : public SK_PrecLand_Backend {
public:
    SK_PrecLand_IRLock(const SK_PrecLand &frontend, SK_PrecLandBackendState &state, int8_t bus)
        : SK_PrecLand_Backend(frontend, state), _bus(bus)
    {
    }

    void init() override;
    void update() override;
    bool get_los_body(Vector3f &dir_body) override;
    uint32_t los_meas_time_ms() override { return _los_meas_time_ms; }
    bool have_los_meas() override { return _have_los_meas; }

private:
    NV_IRLock_I2C _irlock;
    // Kept from construction because the driver gets it only in init().
    const int8_t _bus;
    Vector3f _los_meas_body;
    // The driver's own update time, which update() compares to tell a new reading from one already
    // taken.
    uint32_t _los_meas_time_ms = 0;
    bool _have_los_meas = false;
};
