#pragma once

#include "io/camera/camera_backend.h"

// A camera triggered by a servo output (function 10): the output holds CAMn_SERVO_ON for
// CAMn_DURATION, then goes back to CAMn_SERVO_OFF. Its settings (ISO, aperture, shutter
// speed, shooting mode) go out as pulse widths on functions 90 to 93.
class NV_Camera_Servo : public NV_Camera_Backend {
public:
    using NV_Camera_Backend::NV_Camera_Backend;

    void update() override;
    bool trigger_pic() override;
    void configure(float shooting_mode, float shutter_speed, float aperture, float ISO, int32_t exposure_type,
                   int32_t cmd_id, float engine_cutoff_time) override;

private:
    // In 50 Hz updates.
    uint16_t trigger_counter = 0;
    uint16_t iso_counter = 0;
};
