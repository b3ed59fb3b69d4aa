#pragma once

#include <stdint.h>

#include "control/motors/motors_multiraviri.h"

// The mixer of every frame whose motors all point up and differ only in place and spin
// direction: quad, hexa, octa, octa-quad, Y6, dodeca-hexa and deca frames. From the frame
// class and type it builds per-motor roll, pitch, yaw and throttle factors; each pass it
// mixes the demands into motor thrusts, fitted into 0..1 by priority (roll and pitch
// first, then yaw within its headroom, then throttle), and watches the outputs for a lost
// motor. One object (a second stops the system).
class NV_MotorsMatrix : public NV_MotorsMultiraviri {
public:
    // A motor by its arm: degrees clockwise from the nose, yaw factor (+1 and -1 mark the
    // spin directions) and 1-based position in the motor test.
    struct MotorDef {
        float angle_degrees;
        float yaw_factor;
        uint8_t testing_order;
    };
    // A motor by its factors.
    struct MotorDefRaw {
        float roll_fac;
        float pitch_fac;
        float yaw_fac;
        uint8_t testing_order;
    };

    explicit NV_MotorsMatrix(uint16_t speed_hz);

    uint8_t get_lost_motor() const override { return _motor_lost_index; }
    void set_update_rate(uint16_t speed_hz) override;
    void init(motor_frame_class frame_class, motor_frame_type frame_type) override;
    // Builds the frame again while disarmed when the class or type changed.
    void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) override;
    uint32_t get_motor_mask() override;
    // The normalised factors.
    float get_roll_factor(uint8_t motor) const override { return motor < MAX_NUM_MOTORS ? _roll_factor[motor] : 0.0f; }
    float get_pitch_factor(uint8_t motor) const override
    {
        return motor < MAX_NUM_MOTORS ? _pitch_factor[motor] : 0.0f;
    }
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    void thrust_compensation() override;
    const char *_get_frame_string() const override { return _frame_class_string; }
    const char *get_type_string() const override { return _frame_type_string; }
    void _output_test_seq(uint8_t motor_seq, int16_t pwm) override;
    void disable_yaw_torque() override;
    // Builds the motor table of a frame; unsupported frames get none.
    virtual void setup_motors(motor_frame_class frame_class, motor_frame_type frame_type);

    // --- The motor table ----------------------------------------------------------------

    void add_motor_raw(int8_t motor_num, float roll_fac, float pitch_fac, float yaw_fac, uint8_t testing_order,
                       float throttle_factor = 1.0f);
    void add_motor(int8_t motor_num, float roll_factor_in_degrees, float pitch_factor_in_degrees, float yaw_factor,
                   uint8_t testing_order);
    void add_motor(int8_t motor_num, float angle_degrees, float yaw_factor, uint8_t testing_order);
    void add_motors(const MotorDef *motors, uint8_t num_motors);
    void add_motors_raw(const MotorDefRaw *motors, uint8_t num_motors);
    void remove_motor(int8_t motor_num);
    // Scales the roll, pitch and yaw factors so that the largest of each is 0.5.
    void normalise_rpy_factors();

    float get_yaw_factor(uint8_t motor) const { return motor < MAX_NUM_MOTORS ? _yaw_factor[motor] : 0.0f; }
    float get_throttle_factor(uint8_t motor) const
    {
        return motor < MAX_NUM_MOTORS ? _throttle_factor[motor] : 0.0f;
    }
    uint8_t get_test_order(uint8_t motor) const { return motor < MAX_NUM_MOTORS ? _test_order[motor] : 0; }
    float get_thrust(uint8_t motor) const { return motor < MAX_NUM_MOTORS ? _thrust_rpyt_out[motor] : 0.0f; }

protected:
    // Follows the motors' filtered thrusts: the highest marks the lost motor, and an
    // uneven share clears the thrust balance.
    void check_for_failed_motor(float throttle_thrust_best_plus_adj);

private:
    // The frame builders: frame text, MAVLink type, and the motors of the type; false for
    // an unsupported type.
    bool setup_quad_matrix(motor_frame_type frame_type);
    bool setup_hexa_matrix(motor_frame_type frame_type);
    bool setup_octa_matrix(motor_frame_type frame_type);
    bool setup_octaquad_matrix(motor_frame_type frame_type);
    bool setup_y6_matrix(motor_frame_type frame_type);
    bool setup_dodecahexa_matrix(motor_frame_type frame_type);
    bool setup_deca_matrix(motor_frame_type frame_type);
    // The yaw room motor i leaves for yaw_thrust above `throttle_thrust_best`.
    float yaw_room(uint8_t i, float yaw_thrust, float throttle_thrust_best) const;
    uint32_t enabled_motor_mask() const;
    // No motors, and the frame not set up.
    void remove_all_motors();

    float _roll_factor[MAX_NUM_MOTORS] = {};
    float _pitch_factor[MAX_NUM_MOTORS] = {};
    float _yaw_factor[MAX_NUM_MOTORS] = {};
    float _throttle_factor[MAX_NUM_MOTORS] = {};
    float _thrust_rpyt_out[MAX_NUM_MOTORS] = {};
    uint8_t _test_order[MAX_NUM_MOTORS] = {};
    float _thrust_rpyt_out_filt[MAX_NUM_MOTORS] = {};
    uint8_t _motor_lost_index = 0;
    motor_frame_class _active_frame_class = MOTOR_FRAME_UNDEFINED;
    motor_frame_type _active_frame_type = MOTOR_FRAME_TYPE_PLUS;
    const char *_frame_class_string = "";
    const char *_frame_type_string = "";

    static NV_MotorsMatrix *_singleton;
};
