#pragma once

#include <stdint.h>

#include "control/motors/motors_flaps.h"

// Two counter-rotating motors on one axis (motor 4 counter-clockwise, motor 5 clockwise)
// whose speed difference gives yaw, with four control flaps for roll and pitch.
class NV_MotorsCoax : public NV_MotorsFlaps {
public:
    explicit NV_MotorsCoax(uint16_t speed_hz);

    void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void output_armed_stabilizing() override;
    const char *_get_frame_string() const override { return "COAX"; }

protected:
    float thrust_upper() const override { return _thrust_yt_ccw; }
    float thrust_lower() const override { return _thrust_yt_cw; }

private:
    float _thrust_yt_ccw = 0.0f;
    float _thrust_yt_cw = 0.0f;
};
