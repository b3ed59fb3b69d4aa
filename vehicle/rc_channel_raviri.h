#pragma once

#include <stdint.h>

#include "core/param/param.h"
#include "io/rc_channel/rc_channels.h"

// The vehicle's RC channels: the flight-mode switch selects FLTMODE1..6 on the channel
// FLTMODE_CH names, and the vehicle's own auxiliary switch functions.
class RC_Channel_Raviri : public RC_Channel {
public:
    // The vehicle's own function numbers.
    enum class Func : uint16_t {
        FLIP = 2,
        SIMPLE_MODE = 3,
        RTL = 4,
        SAVE_TRIM = 5,
        SAVE_WP = 7,
        RANGEFINDER = 10,
        SUPERSIMPLE_MODE = 13,
        ACRO_TRAINER = 14,
        AUTO = 16,
        AUTOTUNE = 17,
        LAND = 18,
        PARACHUTE_ENABLE = 21,
        PARACHUTE_RELEASE = 22,
        PARACHUTE_3POS = 23,
        ATTCON_FEEDFWD = 25,
        ATTCON_ACCEL_LIM = 26,
        MOTOR_INTERLOCK = 32,
        BRAKE = 33,
        THROW = 37,
        PRECISION_LOITER = 39,
        SMART_RTL = 42,
        ACRO = 52,
        GUIDED = 55,
        LOITER = 56,
        FOLLOW = 57,
        STABILIZE = 68,
        POSHOLD = 69,
        ALTHOLD = 70,
        FLOWHOLD = 71,
        CIRCLE = 72,
        DRIFT = 73,
        SURFACE_TRACKING = 75,
        STANDBY = 76,
        AIRMODE = 84,
        AUTO_RTL = 99,
        SIMPLE_HEADING_RESET = 152,
        ARMDISARM_AIRMODE = 154,
        FORCEFLYING = 159,
        WEATHER_VANE_ENABLE = 160,
    };
    static constexpr uint16_t AUX_SIMPLE_MODE = uint16_t(Func::SIMPLE_MODE);
    static constexpr uint16_t AUX_SUPERSIMPLE_MODE = uint16_t(Func::SUPERSIMPLE_MODE);

    void init_aux_function(AUX_FUNC ch_option, AuxSwitchPos position) override;
    bool do_aux_function(AUX_FUNC ch_option, AuxSwitchPos position) override;
    void mode_switch_changed(int8_t position) override;

private:
    // High selects the mode; leaving the switch, while in that mode, returns to the mode
    // switch's mode.
    void do_aux_function_change_mode(uint8_t mode, AuxSwitchPos position);
    void do_aux_function_save_wp(AuxSwitchPos position);
    // False for a number that is not the vehicle's.
    bool do_vehicle_function(Func function, AuxSwitchPos position);
};

class RC_Channels_Raviri : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &obj_channels[chan] : nullptr; }
    bool in_rc_failsafe() const override;
    bool has_valid_input() const override;
    RC_Channel *get_arming_channel() const override;
    bool arming_check_throttle() const override;
    int8_t flight_mode_channel_number() const override;

    static const NV_Param::GroupInfo var_info[];

    RC_Channel_Raviri obj_channels[NUM_RC_CHANNELS];
};
