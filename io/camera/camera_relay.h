#pragma once

#include "io/camera/camera_backend.h"

// A camera triggered by the camera relay (relay function 4): the relay takes the level
// CAMn_RELAY_ON for CAMn_DURATION, then the other level.
class NV_Camera_Relay : public NV_Camera_Backend {
public:
    using NV_Camera_Backend::NV_Camera_Backend;

    void update() override;
    bool trigger_pic() override;

private:
    bool relay_level_on() const { return _params.relay_on.get() != 0; }

    // In 50 Hz updates.
    uint16_t trigger_counter = 0;
};
