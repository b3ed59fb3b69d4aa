// The vehicle's top-level parameter table: the order of the rows is the order in which
// ground stations list the parameters; the keys are the values' stored identity.
#include "vehicle/raviri.h"

// Takes the stored type from the member's own class, so a row cannot disagree with its member, and
// a member given another width changes the type in the table with it. The default passes through a
// float, which holds whole numbers exactly up to 16777216; LOG_BITMASK's 176126 is within that,
// but a larger mask could be rounded.
#define SCALAR(name, member, def, key) \
    {name, &raviri.member, NV_Param::DefaultOrGroup(float(def)), 0, key, decltype(raviri.member)::vtype}
// The object is part of the vehicle, so its address goes in directly. `clazz` must be the object's
// own class: its table describes members relative to that address, and the macro does not check
// the match.
#define GROUP(name, object, clazz, key) {name, &raviri.object, NV_Param::group(clazz::var_info), 0, key, nv_var_type::GROUP}
// A group of an object created at start-up: the row holds the address of its pointer.
#define POINTER_GROUP(name, pointer, clazz, key) \
    {name, &raviri.pointer, NV_Param::group(clazz::var_info), NV_Param::FLAG_POINTER, key, nv_var_type::GROUP}
// As above, with the table also reached through a pointer: that of the class created.
#define POINTER_INFO_GROUP(name, pointer, table, key)                                                         \
    {name, &raviri.pointer, NV_Param::group_pointer(&raviri.table), NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, \
     key, nv_var_type::GROUP}

// Rows can be moved or renamed without losing stored values, but a key has to stay with its
// parameter and be unique. Keys the conversions read, such as 32, 69 and 151, must not go to new
// rows, or old values could turn up under the wrong name. The NV_Vehicle row casts to the base
// class because that table's offsets count from the base part of the vehicle. The last row ends
// the table by its type NONE; its key 0 is also FORMAT_VERSION's, so the key alone does not mark
// the end.
const NV_Param::Info Raviri::var_info[] = {
    SCALAR("FORMAT_VERSION", g.format_version, 0, 0),
    SCALAR("SYSID_THISMAV", g.sysid_this_mav, 1, 112),
    SCALAR("SYSID_MYGCS", g.sysid_my_gcs, 255, 113),
    SCALAR("PILOT_THR_FILT", g.throttle_filt, 0, 62),
    SCALAR("PILOT_TKOFF_ALT", g.pilot_takeoff_alt, 0, 64),
    SCALAR("PILOT_THR_BHV", g.throttle_behavior, 0, 63),
    GROUP("SERIAL", serial_manager, NV_SerialManager, 119),
    SCALAR("TELEM_DELAY", g.telem_delay, 0, 115),
    SCALAR("GCS_PID_MASK", g.gcs_pid_mask, 0, 126),
    SCALAR("RTL_ALT", g.rtl_altitude, 1500, 160),
    SCALAR("RTL_CONE_SLOPE", g.rtl_cone_slope, 3, 137),
    SCALAR("RTL_SPEED", g.rtl_speed_cms, 0, 135),
    SCALAR("RTL_ALT_FINAL", g.rtl_alt_final, 0, 163),
    SCALAR("RTL_CLIMB_MIN", g.rtl_climb_min, 0, 249),
    SCALAR("RTL_LOIT_TIME", g.rtl_loiter_time, 5000, 162),
    SCALAR("RTL_ALT_TYPE", g.rtl_alt_type, 0, 94),
    SCALAR("FS_GCS_ENABLE", g.failsafe_gcs, 0, 198),
    SCALAR("GPS_HDOP_GOOD", g.gps_hdop_good, 140, 35),
    SCALAR("SUPER_SIMPLE", g.super_simple, 0, 155),
    SCALAR("WP_YAW_BEHAVIOR", g.wp_yaw_behavior, 2, 26),
    SCALAR("LAND_SPEED", g.land_speed, 50, 217),
    SCALAR("LAND_SPEED_HIGH", g.land_speed_high, 0, 220),
    SCALAR("PILOT_SPEED_UP", g.pilot_speed_up, 250, 28),
    SCALAR("PILOT_ACCEL_Z", g.pilot_accel_z, 250, 48),
    SCALAR("FS_THR_ENABLE", g.failsafe_throttle, 1, 182),
    SCALAR("FS_THR_VALUE", g.failsafe_throttle_value, 975, 184),
    SCALAR("THR_DZ", g.throttle_deadzone, 100, 57),
    SCALAR("FLTMODE1", g.flight_mode1, 0, 200),
    SCALAR("FLTMODE2", g.flight_mode2, 0, 201),
    SCALAR("FLTMODE3", g.flight_mode3, 0, 202),
    SCALAR("FLTMODE4", g.flight_mode4, 0, 203),
    SCALAR("FLTMODE5", g.flight_mode5, 0, 204),
    SCALAR("FLTMODE6", g.flight_mode6, 0, 205),
    SCALAR("FLTMODE_CH", g.flight_mode_chan, 5, 207),
    SCALAR("INITIAL_MODE", g.initial_mode, 0, 208),
    SCALAR("SIMPLE", g.simple_modes, 0, 206),
    SCALAR("LOG_BITMASK", g.log_bitmask, 176126, 60),
    SCALAR("ESC_CALIBRATION", g.esc_calibrate, 0, 186),
    SCALAR("TUNE", g.radio_tuning, 0, 187),
    SCALAR("FRAME_TYPE", g.frame_type, 1, 149),
    GROUP("ARMING_", arming, NV_Arming, 252),
    SCALAR("DISARM_DELAY", g.disarm_delay, 10, 91),
    SCALAR("ANGLE_MAX", aparm.angle_max, 3000, 34),
    SCALAR("PHLD_BRAKE_RATE", g.poshold_brake_rate, 8, 46),
    SCALAR("PHLD_BRAKE_ANGLE", g.poshold_brake_angle_max, 3000, 47),
    SCALAR("LAND_REPOSITION", g.land_repositioning, 1, 52),
    SCALAR("FS_EKF_ACTION", g.fs_ekf_action, 1, 248),
    SCALAR("FS_EKF_THRESH", g.fs_ekf_thresh, 0.8f, 54),
    SCALAR("FS_CRASH_CHECK", g.fs_crash_check, 1, 92),
    SCALAR("RC_SPEED", g.rc_speed, 490, 192),
    SCALAR("ACRO_BAL_ROLL", g.acro_balance_roll, 1, 242),
    SCALAR("ACRO_BAL_PITCH", g.acro_balance_pitch, 1, 243),
    SCALAR("ACRO_TRAINER", g.acro_trainer, 2, 27),
    GROUP("CAM", camera, NV_Camera, 165),
    GROUP("RELAY", relay, NV_Relay, 13),
    GROUP("CHUTE_", parachute, NV_Parachute, 17),
    GROUP("LGR_", landinggear, NV_LandingGear, 18),
    GROUP("COMPASS_", compass, Compass, 147),
    GROUP("INS", ins, NV_InertialSensor, 3),
    POINTER_GROUP("WPNAV_", wp_nav, SK_WPNav, 101),
    POINTER_GROUP("LOIT_", loiter_nav, SK_Loiter, 105),
    POINTER_GROUP("CIRCLE_", circle_nav, SK_Circle, 104),
    POINTER_INFO_GROUP("ATC_", attitude_control, attitude_control_var_info, 102),
    POINTER_GROUP("PSC", pos_control, SK_PosControl, 103),
    GROUP("SR0_", _gcs.chan_parameters[0], GCS_MAVLINK_Parameters, 110),
    GROUP("SR1_", _gcs.chan_parameters[1], GCS_MAVLINK_Parameters, 111),
    GROUP("SR2_", _gcs.chan_parameters[2], GCS_MAVLINK_Parameters, 116),
    GROUP("SR3_", _gcs.chan_parameters[3], GCS_MAVLINK_Parameters, 125),
    GROUP("SR4_", _gcs.chan_parameters[4], GCS_MAVLINK_Parameters, 127),
    GROUP("AHRS_", ahrs, NV_AHRS, 159),
    GROUP("LOG", logger, NV_Logger, 253),
    GROUP("BATT", battery, NV_BattMonitor, 36),
    GROUP("BRD_", BoardConfig, NV_BoardConfig, 15),
    GROUP("CAN_", can_mgr, NV_CANManager, 8),
    GROUP("BARO", barometer, NV_Baro, 11),
    GROUP("GPS", gps, NV_GPS, 16),
    GROUP("SCHED_", scheduler, NV_Scheduler, 12),
    GROUP("AVOID_", avoid, SK_Avoid, 95),
    GROUP("RALLY_", rally, NV_Rally, 45),
    POINTER_INFO_GROUP("MOT_", motors, motors_var_info, 90),
    GROUP("RCMAP_", rcmap, RCMapper, 199),
    {"EK3_", &raviri.ahrs.ekf3(), NV_Param::group(NavEKF3::var_info), 0, 7, nv_var_type::GROUP},
    GROUP("MIS_", mission, NV_Mission, 42),
    GROUP("RSSI_", rssi, NV_RSSI, 97),
    GROUP("RNGFND", rangefinder, RangeFinder, 53),
    GROUP("TERRAIN_", terrain, NV_Terrain, 55),
    GROUP("FLOW", optflow, NV_OpticalFlow, 58),
    GROUP("PLND_", precland, SK_PrecLand, 74),
    GROUP("RPM", rpm_sensor, NV_RPM, 250),
    GROUP("NTF_", notify, NV_Notify, 73),
    SCALAR("THROW_MOT_START", g.throw_motor_start, 0, 93),
    SCALAR("THROW_ALT_MIN", g.throw_altitude_min, 0, 258),
    SCALAR("THROW_ALT_MAX", g.throw_altitude_max, 0, 259),
    GROUP("", g2, ParametersG2, 6),
    {"", static_cast<NV_Vehicle *>(&raviri), NV_Param::group(NV_Vehicle::var_info), 0, 257, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};

namespace {

// The geofence's group of older firmware, at the top level.
constexpr uint16_t OLD_FENCE_KEY = 69;

}  // namespace

// Carries over the stored values whose targets do not depend on the controllers;
// convert_pid_parameters covers those once the controllers exist. The four steps write to separate
// parameters.
void Raviri::convert_parameters()
{
    // The count travels with the array because the header declares the array without a size.
    NV_Param::convert_old_parameters(param_conversion::conversion_table, param_conversion::conversion_table_count);
    // Asks which output carries the landing gear, so the outputs' functions have to be loaded by
    // now; otherwise no channel is found and nothing is converted.
    param_conversion::convert_lgr_parameters();
    // The member is an NV_Int32, while older firmware stored an INT16: the value is carried over
    // at a scale of 1, so 1500 stays 1500. Giving a member another width calls for a step like
    // this one, because the conversion table holds no row for RTL_ALT.
    g.rtl_altitude._convert_parameter_width(nv_var_type::INT16, 1.0f, false);
    // The old elements are matched through today's SK_Fence table, so its indexes have to keep
    // their meaning for a stored fence to load correctly.
    NV_Param::convert_class(OLD_FENCE_KEY, &fence, SK_Fence::var_info, 0, 0, true);
}
