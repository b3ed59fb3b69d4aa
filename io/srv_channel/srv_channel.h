#pragma once

#include <stdint.h>

#include "core/param/param.h"

// One output channel (SERVOn_): the output function it carries and how a value of that
// function becomes its pulse width. Channel n of the user (SERVOn_) is index n - 1.
class SRV_Channel {
public:
    // The output functions: every producer writes one of these, never a channel. Every
    // number from 0 to 155 is accepted; the ones named here have a user or a scaling.
    enum Aux_servo_function_t : int16_t {
        k_GPIO = -1,             // the pin is a GPIO, not an output
        k_none = 0,
        k_manual = 1,            // the RC input of the channel's own index, raw
        k_cam_trigger = 10,
        k_gripper = 22,
        k_sprayer_pump = 23,
        k_parachute_release = 27,
        k_epm = 28,
        k_landing_gear_control = 29,
        k_engine_run_enable = 30,
        k_motor1 = 33,           // motors 1-8: 33 + motor index
        k_motor8 = 40,
        k_rcin1 = 51,            // RC inputs 1-16, raw
        k_rcin16 = 66,
        k_starter = 69,
        k_throttle = 70,
        k_throttleLeft = 73,
        k_throttleRight = 74,
        k_boost_throttle = 81,
        k_motor9 = 82,           // motors 9-12: 74 + motor index
        k_motor12 = 85,
        k_cam_iso = 90,          // the camera's settings, as pulse widths
        k_cam_aperture = 91,
        k_cam_focus = 92,
        k_cam_shutter_speed = 93,
        k_LED_neopixel1 = 120,
        k_LED_neopixel4 = 123,
        k_ProfiLED_1 = 129,
        k_ProfiLED_Clock = 132,
        k_min = 134,             // a fixed pulse at SERVOn_MIN
        k_trim = 135,            // ... at SERVOn_TRIM
        k_max = 136,             // ... at SERVOn_MAX
        k_alarm = 138,           // the buzzer, active high
        k_alarm_inverted = 139,  // the buzzer, active low
        k_rcin1_mapped = 140,    // RC inputs 1-16 scaled through the channel's own range
        k_rcin16_mapped = 155,
        k_nr_aux_servo_functions = 156,
    };

    // What `get_limit_pwm` gives.
    enum class Limit : uint8_t { TRIM = 0, MIN = 1, MAX = 2, ZERO_PWM = 3 };

    SRV_Channel();
    SRV_Channel(const SRV_Channel &) = delete;
    SRV_Channel &operator=(const SRV_Channel &) = delete;

    static bool valid_function(int16_t function) { return function >= k_none && function < k_nr_aux_servo_functions; }
    static bool is_motor(int16_t function);
    // Functions that an emergency stop forces to a zero output.
    static bool should_e_stop(int16_t function);

    // Angle scaling over -angle..+angle, or range scaling over 0..high; either marks the
    // scaling chosen, so the function map keeps it.
    void set_angle(uint16_t angle);
    void set_range(uint16_t high);

    // The pulse of a value of the channel's function, by its scaling.
    uint16_t pwm_from_scaled_value(float scaled_value) const;
    uint16_t pwm_from_range(float scaled_value) const;
    uint16_t pwm_from_angle(float scaled_value) const;
    uint16_t get_limit_pwm(Limit limit) const;

    // Computes the pulse from the function's value, unless the channel has a fixed pulse.
    void calc_pwm(float output_scaled);
    // A fixed pulse: kept until the function is given a value again.
    void set_output_pwm(uint16_t pwm);
    // Takes the pass-through input and writes the pulse to the output driver.
    void output_ch();

    uint16_t get_output_pwm() const { return output_pwm; }
    Aux_servo_function_t get_function() const { return Aux_servo_function_t(function.get()); }
    int16_t get_output_min() const { return servo_min.get(); }
    int16_t get_output_max() const { return servo_max.get(); }
    int16_t get_trim() const { return servo_trim.get(); }
    bool get_reversed() const { return reversed.get() != 0; }
    bool is_angle_type() const { return (flags & FLAG_ANGLE) != 0; }
    uint16_t get_limit() const { return high_out; }
    uint8_t get_ch_num() const { return ch_num; }
    // Holds the present pulse until the RC input moves beyond the dead zone.
    void ignore_small_rcin_changes() { hold_until_rc_moves = true; }
    bool holding_for_rc() const { return hold_until_rc_moves; }

    static const NV_Param::GroupInfo var_info[];

private:
    friend class SRV_Channels;

    static constexpr uint8_t FLAG_ANGLE = 1U << 0;
    static constexpr uint8_t FLAG_SCALING_FIXED = 1U << 1;
    // Full-scale angle and range of the scaled RC inputs 140-155.
    static constexpr int16_t MAPPED_RCIN_ANGLE = 4500;

    // The scaling of the channel's function, when none was chosen yet.
    void aux_servo_function_setup();
    // The pass-through value of RC input `rc_index`; false without such an input.
    bool passthrough_value(uint8_t rc_index, bool mapped, uint16_t &value, uint16_t &dead_zone) const;

    NV_Int16 servo_min;
    NV_Int16 servo_max;
    NV_Int16 servo_trim;
    NV_Int8 reversed;
    NV_Int16 function;

    uint16_t output_pwm = 0;  // 0: no pulses
    uint8_t flags = 0;
    uint8_t ch_num = 0;
    uint16_t high_out = 0;
    uint16_t previous_radio_in = 0;
    bool hold_until_rc_moves = false;

    // Channels whose pulse was set directly rather than computed from a value: all of
    // them until their functions receive values.
    static uint32_t have_pwm_mask;
};
