#pragma once

#include <stdint.h>

#include "core/param/param.h"

// One RC input channel: the pulse of the last frame or ground-station override, scaled
// to a control value, read as a 3-position auxiliary switch or a 6-position flight-mode
// switch (both debounced), and the auxiliary function assigned to it (RCn_OPTION). The
// vehicle derives its channel class and handles its own function numbers first.
class RC_Channel {
public:
    enum class ControlType : uint8_t { RANGE = 0, ANGLE = 1 };
    enum class AuxSwitchPos : uint8_t { LOW = 0, MIDDLE = 1, HIGH = 2 };
    // What ran a function.
    enum class AuxFuncTriggerSource : uint8_t { INIT = 0, RC = 1, BUTTON = 2, MAVLINK = 3, MISSION = 4 };

    // The library's function numbers. The vehicle adds its own; numbers of functions this
    // system does not carry are listed where they are handled.
    enum class AUX_FUNC : uint16_t {
        DO_NOTHING = 0,
        CAMERA_TRIGGER = 9,
        FENCE = 11,
        MISSION_RESET = 24,
        RELAY = 28,
        LANDING_GEAR = 29,
        LOST_VEHICLE_SOUND = 30,
        MOTOR_ESTOP = 31,
        RELAY2 = 34,
        RELAY3 = 35,
        RELAY4 = 36,
        AVOID_PROXIMITY = 40,
        RC_OVERRIDE_ENABLE = 46,
        CLEAR_WP = 58,
        COMPASS_LEARN = 62,
        GPS_DISABLE = 65,
        RELAY5 = 66,
        RELAY6 = 67,
        VISODOM_ALIGN = 80,
        DISARM = 81,
        EKF_SOURCE_SET = 90,
        VTX_POWER = 94,
        CAMERA_MODE_TOGGLE = 102,
        EKF_LANE_SWITCH = 103,
        EKF_YAW_RESET = 104,
        GPS_DISABLE_YAW = 105,
        DISABLE_AIRSPEED_USE = 106,
        ARMDISARM = 153,
        OPTFLOW_CAL = 158,
        LOG_PAUSE = 164,
        ARM_EMERGENCY_STOP = 165,
        CAMERA_RECORD_VIDEO = 166,
        CAMERA_ZOOM = 167,
        CAMERA_MANUAL_FOCUS = 168,
        CAMERA_AUTO_FOCUS = 169,
        MAG_CAL = 171,
        BATTERY_MPPT_ENABLE = 172,
        CAMERA_IMAGE_TRACKING = 174,
    };

    // Pulses at or below, and at or above, these are no switch position.
    static constexpr uint16_t SWITCH_PULSE_MIN = 800;
    static constexpr uint16_t SWITCH_PULSE_MAX = 2200;
    static constexpr uint32_t SWITCH_DEBOUNCE_MS = 200;

    RC_Channel();
    RC_Channel(const RC_Channel &) = delete;
    RC_Channel &operator=(const RC_Channel &) = delete;

    // --- Vehicle hooks ---------------------------------------------------------------

    // Start-up handling of the channel's function with the switch's position at boot.
    virtual void init_aux_function(AUX_FUNC ch_option, AuxSwitchPos position);
    // Performs a function; false for a number the library does not know.
    virtual bool do_aux_function(AUX_FUNC ch_option, AuxSwitchPos position);
    // The flight-mode switch moved to `position` (0-5).
    virtual void mode_switch_changed(int8_t position) { (void)position; }

    // --- Scaling ---------------------------------------------------------------------

    // The control value runs 0..high (a throttle) or -angle..angle (a stick).
    void set_range(uint16_t high);
    void set_angle(uint16_t angle);
    // The default of RCn_DZ.
    void set_default_dead_zone(int16_t dzone);

    // Takes the override or the receiver's pulse; false when neither is there.
    bool update();

    int16_t pwm_to_angle_dz_trim(uint16_t dead_zone, uint16_t trim) const;
    int16_t pwm_to_angle_dz(uint16_t dead_zone) const;
    int16_t pwm_to_angle() const;
    int16_t pwm_to_range_dz(uint16_t dead_zone) const;
    int16_t pwm_to_range() const;
    int16_t get_control_in_zero_dz() const;
    int16_t get_control_mid() const;
    float norm_input() const;
    float norm_input_dz() const;
    float norm_input_ignore_trim() const;
    uint8_t percent_input() const;

    uint16_t get_radio_in() const { return radio_in; }
    // The raw pulse until the next frame or override (an output held at a limit by the
    // servo outputs' raw pass-through).
    void set_radio_in(uint16_t pulse) { radio_in = pulse; }
    int16_t get_control_in() const { return control_in; }
    // Replaces the control value until the next frame (the vehicle's simple mode rotates
    // the sticks this way).
    void set_control_in(int16_t value) { control_in = value; }
    int16_t get_radio_min() const { return radio_min.get(); }
    int16_t get_radio_trim() const { return radio_trim.get(); }
    int16_t get_radio_max() const { return radio_max.get(); }
    bool get_reverse() const { return reversed.get() != 0; }
    int16_t get_dead_zone() const { return dead_zone.get(); }
    ControlType get_type() const { return type_in; }
    AUX_FUNC get_option() const { return AUX_FUNC(option.get()); }
    uint8_t get_channel_index() const { return ch_in; }

    // --- Overrides -------------------------------------------------------------------

    // `timestamp_ms` 0 stands for now.
    void set_override(uint16_t value, uint32_t timestamp_ms = 0);
    void clear_override();
    bool has_override() const;

    // --- Switches --------------------------------------------------------------------

    bool read_3pos_switch(AuxSwitchPos &position) const;
    // The 3-position reading, low when there is none.
    AuxSwitchPos get_aux_switch_pos() const;
    // True once `position` has held for the debounce time and differs from the last
    // reported one.
    bool debounce_completed(int8_t position);
    bool read_6pos_switch(int8_t &position);
    void read_mode_switch();
    // Forgets the reported position, so that the present one is reported once debounced.
    void reset_mode_switch();
    // The 10 Hz read of the channel's function switch; true when a function ran.
    bool read_aux();
    void init_aux();

    // Performs a function and logs it (AUXF).
    bool run_aux_function(AUX_FUNC ch_option, AuxSwitchPos position, AuxFuncTriggerSource source);
    // High arms, low disarms.
    void do_aux_function_armdisarm(AuxSwitchPos position);

    static const NV_Param::GroupInfo var_info[];

protected:
    ~RC_Channel() = default;

private:
    friend class RC_Channels;

    // What a function does at start-up.
    enum class StartupAction : uint8_t { RUN, NONE, UNKNOWN };
    static StartupAction startup_action(AUX_FUNC ch_option);

    int16_t range_for(uint16_t pulse, uint16_t dead_zone) const;

    NV_Int16 option;
    uint16_t radio_in = 0;
    int16_t control_in = 0;
    NV_Int16 radio_min;
    NV_Int16 radio_trim;
    NV_Int16 radio_max;
    NV_Int8 reversed;
    NV_Int16 dead_zone;
    ControlType type_in = ControlType::RANGE;
    int16_t high_in = 0;
    uint8_t ch_in = 0;
    uint16_t override_value = 0;
    uint32_t last_override_time = 0;
    struct {
        int8_t debounce_position = -1;
        int8_t current_position = -1;
        uint32_t last_edge_time_ms = 0;
    } switch_state;
};
