// The vehicle's parameter blocks as far as start-up and the task bodies read them, at
// their persistent keys, until the vehicle's full tables replace this file.
#pragma once

#include "core/param/param.h"
#include "io/srv_channel/srv_channels.h"
#include "core/stats/stats.h"
#include "sensors/baro/temp_calibration.h"

struct Parameters {
    NV_Int16 format_version;
    NV_Int16 sysid_this_mav;
    NV_Int16 sysid_my_gcs;
    NV_Int8 telem_delay;
    NV_Int16 pilot_speed_up;
    NV_Int16 throttle_deadzone;
    NV_Int8 initial_mode;
    NV_Int32 log_bitmask;
    NV_Int8 frame_type;
    NV_Float fs_ekf_thresh;
    NV_Int16 rc_speed;
};

struct ParametersG2 {
    ParametersG2() { NV_Param::setup_object_defaults(this, var_info); }

    NV_Int8 sysid_enforce;
    NV_Int8 frame_class;
    NV_Int16 pilot_speed_dn;
    NV_Float rangefinder_filt;
    NV_Int8 surftrak_mode;
    NV_Float fs_ekf_filt;
    NV_Stats stats;
    SRV_Channels servo_channels;
    NV_TempCalibration temp_calibration;

    static const NV_Param::GroupInfo var_info[];
};
