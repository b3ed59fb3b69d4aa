#pragma once

#include <stdint.h>

#include "control/motors/motors_multiraviri.h"

// A hovering tailsitter: left and right motors (throttle functions 73 and 74), their
// thrust difference giving roll, each on a tilt servo (functions 75 and 76) whose common
// tilt gives pitch and whose difference gives yaw. Its outputs are output functions, not
// motor numbers.
class NV_MotorsTailsitter : public NV_MotorsMultiraviri {
public:
    explicit NV_MotorsTailsitter(uint16_t speed_hz);

    void init(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void set_frame_class_and_type(motor_frame_class, motor_frame_type) override {}
    void set_update_rate(uint16_t speed_hz) override;
    uint32_t get_motor_mask() override;
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    const char *_get_frame_string() const override { return "TAILSITTER"; }
    void _output_test_seq(uint8_t motor_seq, int16_t pwm) override;

    float get_tilt_left() const { return _tilt_left; }
    float get_tilt_right() const { return _tilt_right; }

private:
    float _throttle = 0.0f;
    float _tilt_left = 0.0f;
    float _tilt_right = 0.0f;
    float _thrust_left = 0.0f;
    float _thrust_right = 0.0f;
    bool _has_diff_thrust = false;
};
