/*
 * Supplies shorter parameter tables for Raviri and ParametersG2 than parameters_table.cpp and
 * parameters.cpp do, and starts the logger. Both pairs define the same static members, so a
 * program can link only one of them. log_init gives the logger its links and the table of message
 * formats and arranges for logging to end cleanly at a reboot; Log_Write_Vehicle_Startup_Messages
 * then relies on that set-up when it records the vehicle's state.
 */
#include "vehicle/provisional_params.h"

#include "control/avoidance/avoidance_log_structure.h"
#include "control/motors/motors_log_structure.h"
#include "core/logger/log_structure.h"
#include "estimation/ahrs/ahrs_log_structure.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "gcs/gcs_log_structure.h"
#include "io/camera/camera_log_structure.h"
#include "io/esc_telem/esc_telem_log_structure.h"
#include "sensors/baro/baro_log_structure.h"
#include "sensors/battery/battery_log_structure.h"
#include "sensors/gps/gps_log_structure.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"
#include "sensors/optical_flow/optical_flow_log_structure.h"
#include "sensors/rangefinder/rangefinder_log_structure.h"
#include "sensors/rpm/rpm_log_structure.h"
#include "sensors/visual_odom/visual_odom_log_structure.h"
#include "board/chibios/scheduler.h"
#include "core/filesystem/filesystem.h"
#include "vehicle/raviri.h"

// The type is spelled out in each row and must match the member's class, INT16 for an NV_Int16:
// the macro does not check it, and a wrong one would have the value read at the wrong width.
// Defaults are written as floats because nothing here converts them.
#define SCALAR(name, member, def, key, type)                                                                      \
    {name, &raviri.member, NV_Param::DefaultOrGroup(def), 0, key, nv_var_type::type}
// Takes the table itself, not the class. It has to be the table of the object's own class, because
// its offsets apply to the object's address.
#define GROUP(name, object, table, key)                                                                            \
    {name, &raviri.object, NV_Param::group(table), 0, key, nv_var_type::GROUP}

// The keys are those of parameters_table.cpp, so values stored under one table load under the
// other, and a row added here has to take its key from there. A member without a row, such as
// g.land_speed, gets no default from this table. ATC_ and MOT_ go through two pointers, one to the
// object and one to its table, so both can be chosen at start-up.
const NV_Param::Info Raviri::var_info[] = {
    SCALAR("FORMAT_VERSION", g.format_version, 0.0f, 0, INT16),
    SCALAR("SYSID_THISMAV", g.sysid_this_mav, 1.0f, 112, INT16),
    SCALAR("SYSID_MYGCS", g.sysid_my_gcs, 255.0f, 113, INT16),
    GROUP("SERIAL", serial_manager, NV_SerialManager::var_info, 119),
    SCALAR("TELEM_DELAY", g.telem_delay, 0.0f, 115, INT8),
    SCALAR("PILOT_SPEED_UP", g.pilot_speed_up, 250.0f, 28, INT16),
    SCALAR("THR_DZ", g.throttle_deadzone, 100.0f, 57, INT16),
    SCALAR("INITIAL_MODE", g.initial_mode, 0.0f, 208, INT8),
    SCALAR("LOG_BITMASK", g.log_bitmask, 176126.0f, 60, INT32),
    SCALAR("FRAME_TYPE", g.frame_type, 1.0f, 149, INT8),
    SCALAR("ANGLE_MAX", aparm.angle_max, 3000.0f, 34, INT16),
    SCALAR("FS_EKF_THRESH", g.fs_ekf_thresh, 0.8f, 54, FLOAT),
    SCALAR("RC_SPEED", g.rc_speed, 490.0f, 192, INT16),
    GROUP("CAM", camera, NV_Camera::var_info, 165),
    GROUP("RELAY", relay, NV_Relay::var_info, 13),
    GROUP("CHUTE_", parachute, NV_Parachute::var_info, 17),
    GROUP("LGR_", landinggear, NV_LandingGear::var_info, 18),
    GROUP("COMPASS_", compass, Compass::var_info, 147),
    GROUP("INS", ins, NV_InertialSensor::var_info, 3),
    {"WPNAV_", &raviri.wp_nav, NV_Param::group(SK_WPNav::var_info), NV_Param::FLAG_POINTER, 101, nv_var_type::GROUP},
    {"LOIT_", &raviri.loiter_nav, NV_Param::group(SK_Loiter::var_info), NV_Param::FLAG_POINTER, 105,
     nv_var_type::GROUP},
    {"CIRCLE_", &raviri.circle_nav, NV_Param::group(SK_Circle::var_info), NV_Param::FLAG_POINTER, 104,
     nv_var_type::GROUP},
    {"ATC_", &raviri.attitude_control, NV_Param::group_pointer(&raviri.attitude_control_var_info),
     NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, 102, nv_var_type::GROUP},
    {"PSC", &raviri.pos_control, NV_Param::group(SK_PosControl::var_info), NV_Param::FLAG_POINTER, 103,
     nv_var_type::GROUP},
    GROUP("SR0_", _gcs.chan_parameters[0], GCS_MAVLINK_Parameters::var_info, 110),
    GROUP("SR1_", _gcs.chan_parameters[1], GCS_MAVLINK_Parameters::var_info, 111),
    GROUP("SR2_", _gcs.chan_parameters[2], GCS_MAVLINK_Parameters::var_info, 116),
    GROUP("SR3_", _gcs.chan_parameters[3], GCS_MAVLINK_Parameters::var_info, 125),
    GROUP("SR4_", _gcs.chan_parameters[4], GCS_MAVLINK_Parameters::var_info, 127),
    GROUP("AHRS_", ahrs, NV_AHRS::var_info, 159),
    GROUP("LOG", logger, NV_Logger::var_info, 253),
    GROUP("BATT", battery, NV_BattMonitor::var_info, 36),
    GROUP("BRD_", BoardConfig, NV_BoardConfig::var_info, 15),
    GROUP("CAN_", can_mgr, NV_CANManager::var_info, 8),
    GROUP("BARO", barometer, NV_Baro::var_info, 11),
    GROUP("GPS", gps, NV_GPS::var_info, 16),
    GROUP("SCHED_", scheduler, NV_Scheduler::var_info, 12),
    GROUP("AVOID_", avoid, SK_Avoid::var_info, 95),
    GROUP("RALLY_", rally, NV_Rally::var_info, 45),
    {"MOT_", &raviri.motors, NV_Param::group_pointer(&raviri.motors_var_info),
     NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, 90, nv_var_type::GROUP},
    GROUP("RCMAP_", rcmap, RCMapper::var_info, 199),
    {"EK3_", &raviri.ahrs.ekf3(), NV_Param::group(NavEKF3::var_info), 0, 7, nv_var_type::GROUP},
    GROUP("MIS_", mission, NV_Mission::var_info, 42),
    GROUP("RSSI_", rssi, NV_RSSI::var_info, 97),
    GROUP("RNGFND", rangefinder, RangeFinder::var_info, 53),
    GROUP("FLOW", optflow, NV_OpticalFlow::var_info, 58),
    GROUP("RPM", rpm_sensor, NV_RPM::var_info, 250),
    GROUP("NTF_", notify, NV_Notify::var_info, 73),
    GROUP("", g2, ParametersG2::var_info, 6),
    {"", static_cast<NV_Vehicle *>(&raviri), NV_Param::group(NV_Vehicle::var_info), 0, 257, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};

// Each index is the one the same name has in parameters.cpp, which keeps stored values valid under
// both tables; gaps stand for rows listed only there.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_ROW("SYSID_ENFORCE", 11, ParametersG2, sysid_enforce, 0),
    PARAM_NESTED_GROUP("STAT_", 12, ParametersG2, stats, NV_Stats),
    PARAM_ROW("FRAME_CLASS", 15, ParametersG2, frame_class, 0),
    PARAM_NESTED_GROUP("SERVO", 16, ParametersG2, servo_channels, SRV_Channels),
    PARAM_NESTED_GROUP("TCAL", 19, ParametersG2, temp_calibration, NV_TempCalibration),
    PARAM_ROW("PILOT_SPEED_DN", 24, ParametersG2, pilot_speed_dn, 0),
    PARAM_ROW("RNGFND_FILT", 45, ParametersG2, rangefinder_filt, 0.5f),
    PARAM_ROW("SURFTRAK_MODE", 51, ParametersG2, surftrak_mode, 1),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

namespace {

// Each macro comes from a log structure header and may add several rows, so log_init takes the
// count from sizeof. The array has static storage and stays valid for as long as the logger may
// read it.
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,
    LOG_STRUCTURE_FROM_GCS, LOG_STRUCTURE_GPS, LOG_STRUCTURE_BATTERY, LOG_STRUCTURE_RANGEFINDER,
    LOG_STRUCTURE_INERTIAL_SENSOR, LOG_STRUCTURE_AHRS, LOG_STRUCTURE_ESC, LOG_STRUCTURE_REPLAY,
    LOG_STRUCTURE_EKFGSF, LOG_STRUCTURE_BARO, LOG_STRUCTURE_RPM, LOG_STRUCTURE_OPTFLOW,
    LOG_STRUCTURE_VISUAL_ODOM, LOG_STRUCTURE_EKF3, LOG_STRUCTURE_MOTBATT, LOG_STRUCTURE_SIMPLE_AVOID,
    LOG_STRUCTURE_CAMERA,
};

}  // namespace


void Raviri::log_init()
{
    // Set before Init, so that the links are in place when the logger starts.
    NV_Logger::set_links(&links.logger);
    // The count is cut to 8 bits, so the table may hold at most 255 rows.
    logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    // The lambda captures nothing and reaches the logger and file system through NV. Logging has
    // to stop before the unmount, or the logger could still be writing to a file system that is
    // gone.
    ChibiOS::set_reboot_shutdown_hook([] {
        NV::logger()->StopLoggingForShutdown();
        NV::FS().unmount();
    });
}

void Raviri::Log_Write_Vehicle_Startup_Messages()
{
    // The motors are created at start-up and reached by pointer; until they exist the frame line
    // is left out and the other messages are still written.
    if (motors != nullptr) {
        logger.Write_MessageF("Frame: %s", motors->get_frame_string());
    }
    // Records the current mode with its reason, so the log shows the mode even if no change
    // follows.
    logger.Write_Mode(control_mode, control_mode_reason);
    ahrs.Log_Write_Home_And_Origin();
    gps.Write_NV_Logger_Log_Startup_messages();
}
