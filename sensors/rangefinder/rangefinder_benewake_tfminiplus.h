#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The Benewake TFMini-Plus on I2C (type 25, address ADDR or 0x10). It takes command
// frames; the bus thread asks for a data frame every 20 ms and sums the distances for
// the next update.
class NV_RangeFinder_Benewake_TFMiniPlus : public NV_RangeFinder_Backend_I2C {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x10;

    NV_RangeFinder_Benewake_TFMiniPlus(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                                       NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev)
        : NV_RangeFinder_Backend_I2C(state, params, std::move(dev))
    {
    }

    bool init();
    void update() override;

private:
    bool check_firmware_version();
    bool configure();
    void timer();
};
