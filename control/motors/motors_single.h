#pragma once

#include <stdint.h>

#include "control/motors/motors_flaps.h"

// One motor, or two on the same axis driven alike (motors 4 and 5), with four control
// flaps that give roll, pitch and, all turned together, yaw.
class NV_MotorsSingle : public NV_MotorsFlaps {
public:
    explicit NV_MotorsSingle(uint16_t speed_hz);

    void set_frame_class_and_type(motor_frame_class, motor_frame_type) override {}
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    const char *_get_frame_string() const override { return "SINGLE"; }

    float get_thrust_out() const { return _thrust_out; }

protected:
    float thrust_upper() const override { return _thrust_out; }
    float thrust_lower() const override { return _thrust_out; }

private:
    float _thrust_out = 0.0f;
};
