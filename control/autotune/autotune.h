#pragma once

#include <stdint.h>

#include "core/filter/low_pass_filter.h"
#include "core/math/vector3.h"

class NV_AHRS_View;
class NV_InertialNav;
class NV_MotorsMultiraviri;
class SK_AttitudeControl;
class SK_PosControl;

// The in-flight gain tuner: while the vehicle holds level (and, if asked, its position) it
// twitches one axis at a time with a sharp rate or angle step, measures the peak response
// and the bounce back, and moves one gain per twitch until four results in a row agree.
// Axes go roll, pitch, yaw by its error filter, yaw by its D gain. Any pilot input takes
// over at once with the gains flown before the tune; the tune resumes half a second after
// the sticks are centred. This class holds the axis and step state machine, the pilot
// override, the levelling test and the position hold; the frame's subclass supplies the
// twitch itself, the gain rules and the gain sets, and the vehicle's subclass what only a
// vehicle knows (pilot inputs, vertical limits, PID logging, the position check).
class SK_AutoTune {
public:
    enum AxisType : uint8_t { ROLL = 0, PITCH = 1, YAW = 2, YAW_D = 3 };
    enum TuneType : uint8_t {
        RATE_D_UP = 0,
        RATE_D_DOWN = 1,
        RATE_P_UP = 2,
        RATE_FF_UP = 3,
        ANGLE_P_UP = 4,
        ANGLE_P_DOWN = 5,
        FIND_MAX_GAINS = 6,
        CHECK_TUNE_RESPONSE = 7,
        TUNE_COMPLETE = 8,
    };
    enum GainType : uint8_t { GAINS_BACKUP = 0, GAINS_TEST = 1, GAINS_INTRA_TEST = 2, GAINS_TUNED = 3 };
    enum TuneMode : uint8_t { NOT_STARTED = 0, TUNING = 1, SUCCESS = 2, FAILED = 3 };
    enum TuneStep : uint8_t { LEVELLING = 0, TWITCH_TEST = 1, GAIN_UPDATE = 2 };

    // The operator messages of update_gcs.
    enum Message : uint8_t {
        MSG_STARTED = 0,
        MSG_STOPPED = 1,
        MSG_SUCCESS = 2,
        MSG_FAILED = 3,
        MSG_SAVED_GAINS = 4,
        MSG_TESTING = 5,
    };

    // Log events.
    static constexpr uint8_t EVENT_INITIALISED = 30;
    static constexpr uint8_t EVENT_OFF = 31;
    static constexpr uint8_t EVENT_RESTART = 32;
    static constexpr uint8_t EVENT_SUCCESS = 33;
    static constexpr uint8_t EVENT_REACHED_LIMIT = 35;
    static constexpr uint8_t EVENT_PILOT_TESTING = 36;
    static constexpr uint8_t EVENT_SAVEDGAINS = 37;

    // Results in a row that end a test.
    static constexpr int8_t SUCCESS_COUNT = 4;

    SK_AutoTune();
    virtual ~SK_AutoTune() = default;
    SK_AutoTune(const SK_AutoTune &) = delete;
    SK_AutoTune &operator=(const SK_AutoTune &) = delete;

    // One main-loop step while the autotune mode is active.
    virtual void run();
    // The tuned gains of the completed axes saved; the tune forgotten.
    virtual void save_tuning_gains() = 0;
    // Leaving the mode: the gains flown before the tune back.
    void stop();

    static const char *axis_string(AxisType axis);
    static const char *type_string(TuneType type);

    // The vehicle's reset at disarm outside the mode: the progress forgotten.
    void reset()
    {
        mode = NOT_STARTED;
        axes_completed = 0;
    }

protected:
    // --- What the vehicle supplies ------------------------------------------------------
    virtual bool init() = 0;
    virtual float get_pilot_desired_climb_rate_cms() const = 0;
    virtual void get_pilot_desired_rp_yrate_cd(float &roll_cd, float &pitch_cd, float &yaw_rate_cds) = 0;
    virtual void init_z_limits() = 0;
    virtual void log_pids() = 0;

    // --- What the frame supplies ----------------------------------------------------------
    // The base part first: the first enabled axis and a fresh test sequence.
    virtual void backup_gains_and_initialise();
    virtual void load_orig_gains() = 0;
    virtual void load_tuned_gains() = 0;
    virtual void load_intra_test_gains() = 0;
    virtual void load_test_gains() = 0;
    virtual void reset_vehicle_test_variables() = 0;
    virtual void reset_update_gain_variables() = 0;
    virtual void test_init() = 0;
    virtual void test_run(AxisType test_axis, float dir_sign) = 0;
    virtual void updating_rate_p_up_all(AxisType test_axis) = 0;
    virtual void updating_rate_d_up_all(AxisType test_axis) = 0;
    virtual void updating_rate_d_down_all(AxisType test_axis) = 0;
    virtual void updating_angle_p_up_all(AxisType test_axis) = 0;
    virtual void updating_angle_p_down_all(AxisType test_axis) = 0;
    virtual void set_gains_post_tune(AxisType test_axis) = 0;
    virtual bool twitch_reverse_direction() = 0;
    virtual void Log_AutoTune() = 0;
    virtual void Log_AutoTuneDetails() = 0;
    virtual void Log_AutoTuneSweep() = 0;
    virtual void do_gcs_announcements() = 0;
    virtual void do_post_test_gcs_announcements() = 0;
    virtual void report_final_gains(AxisType test_axis) const = 0;
    virtual void updating_rate_ff_up_all(AxisType test_axis) = 0;
    virtual void updating_max_gains_all(AxisType test_axis) = 0;
    virtual void set_tune_sequence() = 0;
    virtual uint8_t get_axis_bitmask() const = 0;
    virtual uint32_t get_testing_step_timeout_ms() const = 0;
    // Absolute horizontal position from the navigation filter, not in constant-position
    // mode.
    virtual bool position_ok();

    // Stores the controllers and the flag; false without armed motors. Starts, resumes or
    // flies the tuned gains by the tune's mode.
    bool init_internals(bool use_poshold, SK_AttitudeControl *attitude_control, SK_PosControl *pos_control,
                        NV_AHRS_View *ahrs_view, NV_InertialNav *inertial_nav);
    void load_gains(GainType gain_type);
    void update_gcs(uint8_t message_id) const;
    // The next test of the sequence (from the first with `reset`); it stays at the end.
    void next_tune_type(TuneType &curr_tune_type, bool reset);
    // The lean (cd) that takes the vehicle back to the hold position, and the heading that
    // keeps the twitch axis across its drift.
    void get_poshold_attitude(float &roll_cd, float &pitch_cd, float &yaw_cd);
    bool currently_level();
    void control_attitude();

    bool roll_enabled() const { return (get_axis_bitmask() & 1U) != 0; }
    bool pitch_enabled() const { return (get_axis_bitmask() & 2U) != 0; }
    bool yaw_enabled() const { return (get_axis_bitmask() & 4U) != 0; }
    bool yaw_d_enabled() const { return (get_axis_bitmask() & 8U) != 0; }
    bool axis_enabled(AxisType test_axis) const { return (get_axis_bitmask() & (1U << test_axis)) != 0; }

    static void flow_of_control_error();

    TuneType tune_sequence[6];
    uint8_t sequence_index = 0;
    TuneMode mode = NOT_STARTED;

    SK_AttitudeControl *attitude_control = nullptr;
    SK_PosControl *pos_control = nullptr;
    NV_AHRS_View *ahrs_view = nullptr;
    NV_InertialNav *inertial_nav = nullptr;
    NV_MotorsMultiraviri *motors = nullptr;

    AxisType axis = ROLL;
    bool twitch_positive = false;
    TuneStep step = LEVELLING;
    TuneType tune_type = RATE_D_UP;
    bool skip_next_result = false;
    bool first_twitch_iteration = false;
    uint8_t axes_completed = 0;

    // The twitch's measurements: cd and cd/s.
    float meas_rate_low = 0.0f;
    float meas_rate_peak = 0.0f;
    float meas_angle_low = 0.0f;
    float meas_angle_peak = 0.0f;

    uint32_t step_start_ms = 0;
    uint32_t step_time_limit_ms = 0;
    int8_t success_count = 0;

    float target_rate = 0.0f;      // cd/s
    float target_angle = 0.0f;     // cd
    float start_rate = 0.0f;       // cd/s
    float start_angle = 0.0f;      // cd
    float accel_peak_rate = 0.0f;  // cd/s
    float measured_accel = 0.0f;   // cd/s^2
    float rate_step_scale = 1.0f;
    float abort_angle_cd = 0.0f;
    float hold_yaw_cd = 0.0f;

    LowPassFilter<float> rate_filter;
    // Signed in the twitch's direction.
    float lean_angle = 0.0f;     // cd
    float rotation_rate = 0.0f;  // cd/s, filtered

    float hold_roll_cd = 0.0f;
    float hold_pitch_cd = 0.0f;

    bool pilot_override = false;
    bool position_hold_enabled = false;
    bool hold_position_valid = false;
    Vector3f hold_position;  // NEU, cm

    uint32_t override_time_ms = 0;
    uint32_t level_start_ms = 0;
    uint32_t level_warning_ms = 0;
    uint32_t override_warning_ms = 0;
    uint32_t announce_ms = 0;

private:
    void init_position_controller();
    // The pilot's sticks: any input takes over; centred for 500 ms hands back.
    void update_pilot_override(bool zero_rp_input, bool any_input, uint32_t now_ms);
    void level_step(uint32_t now_ms);
    void gain_update_step(uint32_t now_ms);
    // The next enabled axis after the current one; false when none is left.
    bool next_enabled_axis();
};
