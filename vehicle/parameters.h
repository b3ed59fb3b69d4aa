#pragma once

#include <array>
#include <stdint.h>

#include "control/attitude/command_model.h"
#include "control/follow/follow.h"
#include "control/smartrtl/smartrtl.h"
#include "control/weathervane/weathervane.h"
#include "core/param/param.h"
#include "core/stats/stats.h"
#include "io/button/button.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/baro/temp_calibration.h"
#include "vehicle/rc_channel_raviri.h"

class ModeFlowHold;
class SK_AutoTune_Multi;

// The vehicle's top-level parameters: system ids, pilot input, return-to-launch,
// failsafes, flight modes, frame and logging. The table that names them is the
// vehicle's top-level table, which also holds every library's group.
class Parameters {
public:
    // The stored layout version; a stored value other than this erases the storage.
    static constexpr int16_t k_format_version = 120;

    NV_Int16 format_version;
    NV_Int16 sysid_this_mav;
    NV_Int16 sysid_my_gcs;
    NV_Float throttle_filt;
    NV_Float pilot_takeoff_alt;
    NV_Int16 throttle_behavior;
    NV_Int8 telem_delay;
    NV_Int16 gcs_pid_mask;
    NV_Int32 rtl_altitude;
    NV_Float rtl_cone_slope;
    NV_Int16 rtl_speed_cms;
    NV_Int16 rtl_alt_final;
    NV_Int16 rtl_climb_min;
    NV_Int32 rtl_loiter_time;
    NV_Int8 rtl_alt_type;
    NV_Int8 failsafe_gcs;
    NV_Int16 gps_hdop_good;
    NV_Int8 super_simple;
    NV_Int8 wp_yaw_behavior;
    NV_Int16 land_speed;
    NV_Int16 land_speed_high;
    NV_Int16 pilot_speed_up;
    NV_Int16 pilot_accel_z;
    NV_Int8 failsafe_throttle;
    NV_Int16 failsafe_throttle_value;
    NV_Int16 throttle_deadzone;
    // FLTMODE1..FLTMODE6, consecutive: the mode switch indexes them.
    NV_Int8 flight_mode1;
    NV_Int8 flight_mode2;
    NV_Int8 flight_mode3;
    NV_Int8 flight_mode4;
    NV_Int8 flight_mode5;
    NV_Int8 flight_mode6;
    NV_Int8 flight_mode_chan;
    NV_Int8 initial_mode;
    NV_Int8 simple_modes;
    NV_Int32 log_bitmask;
    NV_Int8 esc_calibrate;
    NV_Int8 radio_tuning;
    NV_Int8 frame_type;
    NV_Int8 disarm_delay;
    NV_Int16 poshold_brake_rate;
    NV_Int16 poshold_brake_angle_max;
    NV_Int8 land_repositioning;
    NV_Int8 fs_ekf_action;
    NV_Float fs_ekf_thresh;
    NV_Int8 fs_crash_check;
    NV_Int16 rc_speed;
    NV_Float acro_balance_roll;
    NV_Float acro_balance_pitch;
    NV_Int8 acro_trainer;
    NV_Int8 throw_motor_start;
    NV_Int16 throw_altitude_min;
    NV_Int16 throw_altitude_max;
};

// The second block of vehicle parameters, one group without prefix in the top-level
// table, with the libraries the vehicle keeps here.
class ParametersG2 {
public:
    // `button`: the base vehicle's buttons, whose group is listed here.
    explicit ParametersG2(NV_Button &button);
    ParametersG2(const ParametersG2 &) = delete;
    ParametersG2 &operator=(const ParametersG2 &) = delete;

    static const NV_Param::GroupInfo var_info[];
    static const NV_Param::GroupInfo var_info2[];

    NV_Float wp_navalt_min;
    NV_Button *button_ptr;
    // FlowHold's parameters live in the mode object, which the vehicle points this at.
    ModeFlowHold *mode_flowhold_ptr = nullptr;
    // The AutoTune mode's tuner, set by the vehicle.
    SK_AutoTune_Multi *autotune_ptr = nullptr;
    NV_Follow follow;
    NV_Int8 throw_nextmode;
    NV_Int8 throw_type;
    NV_Int8 gndeffect_comp_enabled;
    NV_Int32 dev_options;
    NV_Float acro_thr_mid;
    NV_Int8 sysid_enforce;
    NV_Stats stats;
    NV_Int8 frame_class;
    SRV_Channels servo_channels;
    RC_Channels_Raviri rc_channels;
    NV_TempCalibration temp_calibration;
    NV_SmartRTL smart_rtl;
    NV_Int16 pilot_speed_dn;
    NV_Int16 land_alt_low;
    NV_Float tuning_min;
    NV_Float tuning_max;
    NV_Int8 fs_vibe_enabled;
    NV_Int32 fs_options;
    NV_Int8 acro_options;
    NV_Int32 auto_options;
    NV_Int32 guided_options;
    NV_Float fs_gcs_timeout;
    NV_Int32 rtl_options;
    NV_Int32 flight_options;
    NV_Float rangefinder_filt;
    NV_Float guided_timeout;
    NV_Int8 surftrak_mode;
    NV_Int8 failsafe_dr_enable;
    NV_Int16 failsafe_dr_timeout;
    SK_CommandModel command_model_acro_rp;
    SK_CommandModel command_model_acro_y;
    SK_CommandModel command_model_pilot_y;
    NV_Float takeoff_throttle_slew_time;
    NV_Int16 takeoff_rpm_min;
    SK_WeatherVane weathervane;

    // The second table's values.
    NV_Float prec_land_threshold;
    NV_Float prec_land_rng_min;
    NV_Float prec_land_delay;
    NV_Float prec_land_speed_dn;
    NV_Float surftrak_tc;
    NV_Float takeoff_throttle_max;
    NV_Int16 takeoff_rpm_max;
    NV_Float fs_ekf_filt;
};

// Keys and group indexes of libraries that join the vehicle later: nothing else may
// use them, so that values stored for them now are found when they arrive.
namespace reserved_params {
// Top-level keys: none now.
constexpr std::array<uint16_t, 0> TOP_LEVEL_KEYS{};
// Indexes in the second block: none now.
constexpr std::array<uint8_t, 0> G2_INDEXES{};
}  // namespace reserved_params

// The stored values of older firmware that load into today's parameters: the table,
// then the landing-gear outputs, then RTL_ALT's wider type, then the old fence group.
namespace param_conversion {

extern const NV_Param::ConversionInfo conversion_table[];
extern const uint8_t conversion_table_count;

// The old landing-gear group's retract and deploy pulses onto the landing-gear output's
// range, when that output has no stored range of its own.
void convert_lgr_parameters();

// The rate and position controllers' values stored by older firmware under other names
// or scales; run once the controllers exist.
void convert_pid_parameters();

}  // namespace param_conversion
