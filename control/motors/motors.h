#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/filter/derivative_filter.h"
#include "core/filter/low_pass_filter.h"
#include "core/param/param.h"
#include "io/srv_channel/srv_channel.h"

class NV_Motors_Links;

// The base of every motor mixer: the demands of the attitude controller, the saturation
// flags the controllers read back, the spool states, the mapping of motors to output
// functions and the choice of the output protocol. Exactly one mixer exists, reached as
// NV::motors(); the vehicle picks its class from the frame class.
//
// Motors are numbered 0..11. Motor i drives output function 33 + i (i < 8) or 74 + i
// (motors 9-12 are functions 82-85).
class NV_Motors {
public:
    static constexpr uint8_t MAX_NUM_MOTORS = 12;

    enum motor_frame_class : uint8_t {
        MOTOR_FRAME_UNDEFINED = 0,
        MOTOR_FRAME_QUAD = 1,
        MOTOR_FRAME_HEXA = 2,
        MOTOR_FRAME_OCTA = 3,
        MOTOR_FRAME_OCTAQUAD = 4,
        MOTOR_FRAME_Y6 = 5,
        MOTOR_FRAME_TRI = 7,
        MOTOR_FRAME_SINGLE = 8,
        MOTOR_FRAME_COAX = 9,
        MOTOR_FRAME_TAILSITTER = 10,
        MOTOR_FRAME_DODECAHEXA = 12,
        MOTOR_FRAME_DECA = 14,
        // Set-up adds no motors for this class: whoever uses it supplies them.
        MOTOR_FRAME_NO_TABLE = 15,
    };

    enum motor_frame_type : uint8_t {
        MOTOR_FRAME_TYPE_PLUS = 0,
        MOTOR_FRAME_TYPE_X = 1,
        MOTOR_FRAME_TYPE_V = 2,
        MOTOR_FRAME_TYPE_H = 3,
        MOTOR_FRAME_TYPE_VTAIL = 4,
        MOTOR_FRAME_TYPE_ATAIL = 5,
        MOTOR_FRAME_TYPE_PLUSREV = 6,
        MOTOR_FRAME_TYPE_Y6B = 10,
        MOTOR_FRAME_TYPE_Y6F = 11,
        MOTOR_FRAME_TYPE_BF_X = 12,
        MOTOR_FRAME_TYPE_DJI_X = 13,
        MOTOR_FRAME_TYPE_CW_X = 14,
        MOTOR_FRAME_TYPE_I = 15,
        MOTOR_FRAME_TYPE_X_REV = 18,
        MOTOR_FRAME_TYPE_Y4 = 19,
    };

    enum class DesiredSpoolState : uint8_t {
        SHUT_DOWN = 0,           // motors stopped
        GROUND_IDLE = 1,         // turning at the idle spin
        THROTTLE_UNLIMITED = 2,  // full authority
    };

    enum class SpoolState : uint8_t {
        SHUT_DOWN = 0,
        GROUND_IDLE = 1,
        SPOOLING_UP = 2,
        THROTTLE_UNLIMITED = 3,
        SPOOLING_DOWN = 4,
    };

    // MOT_PWM_TYPE: the output protocol of the motors.
    enum pwm_type : uint8_t {
        PWM_TYPE_NORMAL = 0,
        PWM_TYPE_ONESHOT = 1,
        PWM_TYPE_ONESHOT125 = 2,
        PWM_TYPE_BRUSHED = 3,
        PWM_TYPE_DSHOT150 = 4,
        PWM_TYPE_DSHOT300 = 5,
        PWM_TYPE_DSHOT600 = 6,
        PWM_TYPE_DSHOT1200 = 7,
        PWM_TYPE_PWM_RANGE = 8,  // a 0..1000 range value instead of a pulse width
    };

    // Set by the mixer when it cannot give an axis its demand or the throttle hit a
    // bound; the controllers hold their integrators meanwhile.
    struct Limits {
        bool roll;
        bool pitch;
        bool yaw;
        bool throttle_lower;
        bool throttle_upper;
    };

    explicit NV_Motors(uint16_t speed_hz);
    virtual ~NV_Motors() = default;
    NV_Motors(const NV_Motors &) = delete;
    NV_Motors &operator=(const NV_Motors &) = delete;

    static NV_Motors *get_singleton() { return _singleton; }
    // What the motors read from libraries above them; null restores the absent ones.
    static void set_links(NV_Motors_Links *links) { _links = links; }
    static NV_Motors_Links &links();

    // The output function of motor `motor` (0..11); none for a larger number.
    static SRV_Channel::Aux_servo_function_t motor_function(uint8_t motor);

    // --- Virtual operations ------------------------------------------------------------

    // False with "Check frame class and type" in `buffer` until the frame is set up.
    virtual bool arming_checks(size_t buflen, char *buffer) const;
    virtual bool motor_test_checks(size_t buflen, char *buffer) const;
    virtual void set_roll_pitch(float roll, float pitch) { (void)roll, (void)pitch; }
    virtual float get_throttle_hover() const = 0;
    virtual uint8_t get_lost_motor() const { return 0; }
    virtual void set_update_rate(uint16_t speed_hz) { _speed_hz = speed_hz; }
    virtual void init(motor_frame_class frame_class, motor_frame_type frame_type) = 0;
    virtual void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) = 0;
    virtual void output() = 0;
    virtual void output_min() = 0;
    virtual uint32_t get_motor_mask() = 0;
    virtual float get_roll_factor(uint8_t motor) const { (void)motor; return 0.0f; }
    virtual float get_pitch_factor(uint8_t motor) const { (void)motor; return 0.0f; }
    virtual bool is_motor_enabled(uint8_t motor) const { (void)motor; return false; }
    virtual bool init_targets_on_arming() const { return true; }
    // A pulse width for the motor; a 0..1000 range value on motors of MOT_PWM_TYPE 8.
    virtual void rc_write(uint8_t motor, uint16_t pwm);
    virtual void Log_Write() {}
    virtual void output_armed_stabilizing() = 0;
    // The motor function's scaled output as an angle, centidegrees.
    virtual void rc_write_angle(uint8_t motor, int16_t angle_cd);
    // The output rate of the motors of `mask`, and the protocol of MOT_PWM_TYPE.
    virtual void rc_set_freq(uint32_t motor_mask, uint16_t freq_hz);
    virtual void update_throttle_filter() = 0;
    virtual void save_params_on_disarm() {}
    virtual const char *_get_frame_string() const = 0;
    virtual const char *get_type_string() const { return ""; }
    virtual void _output_test_seq(uint8_t motor_seq, int16_t pwm) = 0;

    // --- Inputs of the attitude controller, the modes and the vehicle ---------------------

    void set_dt(float dt) { _dt = dt; }
    float get_dt() const { return _dt; }
    void set_roll(float roll_in) { _roll_in = roll_in; }
    void set_roll_ff(float roll_in_ff) { _roll_in_ff = roll_in_ff; }
    void set_pitch(float pitch_in) { _pitch_in = pitch_in; }
    void set_pitch_ff(float pitch_in_ff) { _pitch_in_ff = pitch_in_ff; }
    void set_yaw(float yaw_in) { _yaw_in = yaw_in; }
    void set_yaw_ff(float yaw_in_ff) { _yaw_in_ff = yaw_in_ff; }
    void set_throttle(float throttle_in) { _throttle_in = throttle_in; }
    void set_throttle_avg_max(float throttle_avg_max) { _throttle_avg_max = throttle_avg_max; }
    void set_throttle_filter_cutoff(float cutoff_hz) { _throttle_filter.set_cutoff_frequency(cutoff_hz); }
    void set_interlock(bool interlock) { _interlock = interlock; }
    bool get_interlock() const { return _interlock; }
    void set_spool_up_blocked(bool blocked) { _spool_up_blocked = blocked; }
    bool spool_up_blocked() const { return _spool_up_blocked; }
    // The vehicle's thrust-loss check judged a motor lost: the others may use boosted
    // limits.
    void set_thrust_boost(bool enable) { _thrust_boost = enable; }
    bool get_thrust_boost() const { return _thrust_boost; }
    bool get_thrust_balanced() const { return _thrust_balanced; }
    float get_thrust_boost_ratio() const { return _thrust_boost_ratio; }

    // Stores the armed state and shows it; disarming saves what the mixer learnt.
    void armed(bool arm);
    bool armed() const { return _armed; }
    // Accepted while armed; while disarmed only SHUT_DOWN is.
    void set_desired_spool_state(DesiredSpoolState spool);
    DesiredSpoolState get_desired_spool_state() const { return _spool_desired; }
    SpoolState get_spool_state() const { return _spool_state; }
    // The pilot's normalised sticks (throttle 0..1), for the frames that pass them to
    // their flaps while shut down.
    void set_radio_passthrough(float roll_input, float pitch_input, float throttle_input, float yaw_input);

    // --- What the mixer delivered -------------------------------------------------------

    const Limits &get_limits() const { return limit; }
    // The filtered throttle demand, 0..1.
    float get_throttle() const;
    float get_throttle_in() const { return _throttle_in; }
    float get_throttle_out() const { return _throttle_out; }
    float get_throttle_slew_rate() const { return _throttle_slew_rate; }
    float get_throttle_avg_max() const { return _throttle_avg_max; }
    // The rate controller's demands and their feed-forward parts; the mixers use the sum
    // of each pair.
    float get_roll() const { return _roll_in; }
    float get_roll_ff() const { return _roll_in_ff; }
    float get_pitch() const { return _pitch_in; }
    float get_pitch_ff() const { return _pitch_in_ff; }
    float get_yaw() const { return _yaw_in; }
    float get_yaw_ff() const { return _yaw_in_ff; }
    bool initialised_ok() const { return _initialised_ok; }
    uint8_t get_mav_type() const { return _mav_type; }
    uint16_t get_speed_hz() const { return _speed_hz; }
    int8_t get_pwm_type() const { return _pwm_type.get(); }
    int16_t get_options() const { return _options.get(); }
    bool is_digital_pwm_type() const;
    uint32_t get_motor_fast_mask() const { return _motor_fast_mask; }
    uint32_t get_motor_pwm_range_mask() const { return _motor_pwm_range_mask; }

    // --- Frame text and tools -----------------------------------------------------------

    const char *get_frame_string() const { return _get_frame_string(); }
    // "Frame: %s/%s" with the frame and type texts, or "Frame: %s" without a type text.
    void get_frame_and_type_string(char *buffer, uint8_t buflen) const;
    // Drives the motors of test position `motor_seq` (from 1) with `pwm`; only while
    // armed with the interlock on.
    void output_test_seq(uint8_t motor_seq, int16_t pwm);
    // The output-channel mask of the motor functions of the motors in `mask`.
    static uint32_t motor_mask_to_srv_channel_mask(uint32_t mask);

protected:
    // Makes output channel `motor` carry the motor's function unless set otherwise.
    static void add_motor_num(int8_t motor);

    Limits limit;
    float _dt;
    uint16_t _speed_hz;
    float _roll_in = 0.0f;
    float _roll_in_ff = 0.0f;
    float _pitch_in = 0.0f;
    float _pitch_in_ff = 0.0f;
    float _yaw_in = 0.0f;
    float _yaw_in_ff = 0.0f;
    float _throttle_in = 0.0f;
    float _throttle_out = 0.0f;
    float _throttle_slew_rate = 0.0f;
    float _throttle_avg_max = 0.0f;
    LowPassFilter<float> _throttle_filter;
    DerivativeFilter<float, 7> _throttle_slew;
    LowPassFilter<float> _throttle_slew_filter;
    DesiredSpoolState _spool_desired = DesiredSpoolState::SHUT_DOWN;
    SpoolState _spool_state = SpoolState::SHUT_DOWN;
    uint32_t _motor_fast_mask = 0;
    uint32_t _motor_pwm_range_mask = 0;
    struct {
        float roll;
        float pitch;
        float throttle;
        float yaw;
    } _radio_passthrough = {};
    NV_Int8 _pwm_type;
    bool _thrust_boost = false;
    bool _thrust_balanced = true;
    float _thrust_boost_ratio = 0.0f;
    NV_Int16 _options;
    uint8_t _mav_type = 0;
    bool _armed = false;
    bool _interlock = false;
    bool _initialised_ok = false;
    bool _spool_up_blocked = false;

private:
    static NV_Motors *_singleton;
    static NV_Motors_Links *_links;
};

namespace NV {
NV_Motors *motors();
}
