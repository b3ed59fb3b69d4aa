#pragma once

#include <stdint.h>

#include "control/motors/motors_multiraviri.h"

// Three motors, the rear one on a tail servo that tilts it for yaw. Motor 0 is the right
// motor, motor 1 the left, motor 3 the rear; the tail servo is output 6 (motor function
// 39), its travel MOT_YAW_SV_ANGLE (used within 5..80 degrees).
class NV_MotorsTri : public NV_MotorsMultiraviri {
public:
    using NV_MotorsMultiraviri::NV_MotorsMultiraviri;

    void init(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void set_update_rate(uint16_t speed_hz) override;
    uint32_t get_motor_mask() override;
    bool arming_checks(size_t buflen, char *buffer) const override;
    float get_roll_factor(uint8_t motor) const override;
    void output_motor_mask(float thrust, uint32_t mask, float rudder_dt) override;
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    void thrust_compensation() override;
    const char *_get_frame_string() const override { return "TRI"; }
    void _output_test_seq(uint8_t motor_seq, int16_t pwm) override;

    float get_pivot_angle() const { return _pivot_angle; }

private:
    // The tail servo's angle range from MOT_YAW_SV_ANGLE, centidegrees.
    void set_tail_servo_range();

    float _pivot_angle = 0.0f;  // rad
    float _thrust_right = 0.0f;
    float _thrust_rear = 0.0f;
    float _thrust_left = 0.0f;
    bool _pitch_reversed = false;
    bool _have_tail_servo = false;
};
