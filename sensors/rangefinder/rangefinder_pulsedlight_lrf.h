#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The PulsedLight (LidarLite) lasers on I2C at 0x62 (types 3, 15, 21). The bus thread
// starts an acquisition and collects it on the next call, 20 ms later; a second
// generation sensor measures on its own and is only collected. Its settings are checked
// registers: one is read back every 11th call and written again when the sensor lost it.
class NV_RangeFinder_PulsedLightLRF : public NV_RangeFinder_Backend_I2C {
public:
    static constexpr uint8_t ADDRESS = 0x62;
    static constexpr uint32_t BUS_CLOCK = 400000;

    enum class Model : uint8_t { any, generation_2, v3hp };

    // Type 15 is a second generation sensor, 21 the high-performance one; type 3 tells
    // by its hardware version.
    NV_RangeFinder_PulsedLightLRF(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                                  NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev, RangeFinder::Type type);

    bool init();
    // The bus thread sets the distance itself.
    void update() override {}

private:
    enum class Phase : uint8_t { start, collect };

    bool read_versions();
    bool start_acquisition();
    void timer();
    void collect();

    Model _model;
    Phase _phase = Phase::start;
    uint16_t _last_raw_cm = 0;
};
