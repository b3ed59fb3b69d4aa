#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "sensors/baro/baro.h"

// The base of every barometer driver. A driver samples on its bus thread (or receives on
// the CAN thread) into an accumulator under its own semaphore; the front end's update,
// in the main thread, makes it publish the average with _copy_to_frontend and then
// judges the sensor's health.
class NV_Baro_Backend {
public:
    // The device-type byte of each driver's bus id.
    enum DevTypes : uint8_t {
        DEVTYPE_BARO_BMP280 = 3,
        DEVTYPE_BARO_LPS2XH = 10,
        DEVTYPE_BARO_MS5611 = 11,
        DEVTYPE_BARO_MS5607 = 17,
        DEVTYPE_BARO_MS5837 = 18,
        DEVTYPE_BARO_MS5637 = 19,
    };

    // A reading older than this, or unchanged for longer than the second, makes the
    // sensor unhealthy.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 500;
    static constexpr uint32_t FROZEN_TIMEOUT_MS = 2000;

    explicit NV_Baro_Backend(NV_Baro &baro) : _frontend(baro) {}
    virtual ~NV_Baro_Backend() = default;
    NV_Baro_Backend(const NV_Baro_Backend &) = delete;
    NV_Baro_Backend &operator=(const NV_Baro_Backend &) = delete;

    // Copies the accumulated average to the front end (main thread).
    virtual void update() = 0;
    virtual void accumulate() {}
    virtual void update_healthy_flag(uint8_t instance);

    void backend_update(uint8_t instance);

    // Samples the range filter refused.
    uint32_t get_error_count() const { return _error_count; }

protected:
    // Publishes a reading of registered sensor `instance`.
    void _copy_to_frontend(uint8_t instance, float pressure, float temperature);
    // False for a pressure that is not finite or, with BARO_FLTR_RNG set, that lies too
    // far from the running mean (which still moves a little towards it).
    bool pressure_ok(float pressure);

    NV_Baro &_frontend;
    ChibiOS::Semaphore _sem;

private:
    float _mean_pressure = 0.0f;
    uint32_t _error_count = 0;
};
