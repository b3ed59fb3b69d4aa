#pragma once

#include <stdint.h>

#include "control/motors/motors_multiraviri.h"

// What the single-rotor and coaxial frames share: motors 4 and 5 on one axis and four
// control flaps in their wash on outputs 0..3 (front, right, rear, left), driven as
// angles of ±45 degrees. The frames differ in how they mix and in the thrust of each
// motor.
class NV_MotorsFlaps : public NV_MotorsMultiraviri {
public:
    static constexpr uint8_t NUM_FLAPS = 4;

    NV_MotorsFlaps(uint16_t speed_hz, motor_frame_class frame_class, uint8_t mav_type);

    void init(motor_frame_class frame_class, motor_frame_type frame_type) override;
    // The frame only: these frames take no part of the multirotor checks.
    bool arming_checks(size_t buflen, char *buffer) const override { return NV_Motors::arming_checks(buflen, buffer); }
    void set_update_rate(uint16_t speed_hz) override;
    uint32_t get_motor_mask() override;
    void output_to_motors() override;
    void _output_test_seq(uint8_t motor_seq, int16_t pwm) override;

    float get_flap(uint8_t flap) const { return flap < NUM_FLAPS ? _flap_out[flap] : 0.0f; }

protected:
    static constexpr uint8_t MOTOR_UPPER = 4;  // the single motor, or the counter-clockwise one
    static constexpr uint8_t MOTOR_LOWER = 5;  // the second, clockwise on the coaxial frame

    // The demands of a pass: scaled by the compensation gain, the throttle within its
    // bounds, and roll and pitch scaled together to keep `yaw_headroom` for yaw.
    struct Demands {
        float gain;
        float roll;
        float pitch;
        float yaw;
        float throttle;
        float throttle_avg_max;
        float rp_max;    // the larger of roll and pitch
        float rp_scale;  // what roll and pitch were scaled by
    };
    Demands scaled_demands(float yaw_headroom);
    // The thrust of the motors: the throttle, raised toward what the demands `rpy_min`
    // need, no higher than the highest average throttle.
    static float thrust_out(const Demands &d, float rpy_min);
    // The flap divisor: the flaps' force grows with the thrust, from half throttle on.
    float flap_divisor(float thrust_out) const;
    // The thrusts of motors 4 and 5 in the running states.
    virtual float thrust_upper() const = 0;
    virtual float thrust_lower() const = 0;

    float _flap_out[NUM_FLAPS] = {};

private:
    const motor_frame_class _frame_class;
    const uint8_t _frame_mav_type;
};
