// The vehicle's log set-up and its own records.
#include "board/chibios/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/filesystem/filesystem.h"
#include "core/math/math_util.h"
#include "vehicle/log_structure.h"
#include "vehicle/log_structure_table.h"
#include "vehicle/raviri.h"

namespace {

// Longest frame description a MSG record at start-up carries.
constexpr size_t FRAME_STRING_LEN = 30;

}  // namespace

// The logger is given its links before Init. The hook captures nothing and reaches the logger
// through NV::logger().
void Raviri::log_init()
{
    NV_Logger::set_links(&links.logger);
    logger.Init(vehicle_log_structure, vehicle_log_structure_count);
    ChibiOS::set_reboot_shutdown_hook([] {
        // Logging stops before the file system is unmounted; the other way round, the logger could
        // still be writing to a volume that is gone.
        NV::logger()->StopLoggingForShutdown();
        NV::FS().unmount();
    });
}

void Raviri::Log_Write_Vehicle_Startup_Messages()
{
    // The frame is left out while there is no motors object; the mode, home and receiver records
    // are written all the same.
    if (motors != nullptr) {
        char frame[FRAME_STRING_LEN + 1];
        // snprintf cuts a longer description to 30 characters and keeps room for the terminator.
        hal.util->snprintf(frame, sizeof(frame), "%s", motors->get_frame_string());
        logger.Write_Message(frame);
    }
    logger.Write_Mode(uint8_t(flightmode->mode_number()), uint8_t(control_mode_reason));
    ahrs.Log_Write_Home_And_Origin();
    gps.Write_NV_Logger_Log_Startup_messages();
}

void Raviri::Log_Write_Control_Tuning()
{
    float desired_alt_m = 0.0f;
    int16_t target_climb_rate_cms = 0;
    // In manual throttle modes the height controller's targets do not fly the vehicle, so both are
    // logged as zero.
    if (!flightmode->has_manual_throttle()) {
        desired_alt_m = pos_control->get_pos_target_cm().z * 0.01f;
        // The cast drops the fraction: -49.7 cm/s is logged as -49.
        target_climb_rate_cms = int16_t(pos_control->get_vel_desired_cms().z);
    }
    float target_rangefinder_alt_m;
    if (!surface_tracking.get_target_dist_for_logging(target_rangefinder_alt_m)) {
        // The no-value marker keeps a missing target apart from a real distance of zero; the
        // terrain height below is treated the same way.
        target_rangefinder_alt_m = log_no_value();
    }
    float terrain_alt_m;
    if (!terrain.height_above_known_terrain(terrain_alt_m)) {
        terrain_alt_m = log_no_value();
    }
    // The values are matched to the members of log_Control_Tuning by position and then written as
    // raw bytes, so their order must follow the structure. Heights are in metres, while the two
    // climb rates stay in cm/s.
    const log_Control_Tuning pkt{
        LOG_PACKET_HEADER_INIT(LOG_CONTROL_TUNING_MSG),
        NV_HAL::micros64(),
        attitude_control->get_throttle_in(),
        attitude_control->angle_boost(),
        constrain_float(motors->get_throttle(), 0.0f, 1.0f),
        motors->get_throttle_hover(),
        desired_alt_m,
        inertial_nav.get_position_z_up_cm() * 0.01f,
        baro_alt,
        target_rangefinder_alt_m,
        surface_tracking.get_dist_for_logging(),
        terrain_alt_m,
        target_climb_rate_cms,
        int16_t(inertial_nav.get_velocity_z_up_cms()),
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}

// Writes without asking should_log, so a caller that wants the record to depend on the log mask
// has to check it first.
void Raviri::Log_Write_Parameter_Tuning(uint8_t parameter, float value, float tune_min, float tune_max)
{
    const log_ParameterTuning pkt{
        LOG_PACKET_HEADER_INIT(LOG_PARAMTUNE_MSG), NV_HAL::micros64(), parameter, value, tune_min, tune_max,
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}

void Raviri::Log_Write_Attitude()
{
    Vector3f targets = attitude_control->get_att_target_euler_cd();
    // Yaw is brought into 0 to 36000 cd, so -9000 is logged as 27000; going through int32_t drops
    // fractions of a centidegree.
    targets.z = float(wrap_360_cd(int32_t(targets.z)));
    ahrs.Write_Attitude(targets);
    ahrs_view->Write_Rate(pos_control->rate_log());
}

// Two separate choices: the rate and vertical acceleration controllers follow the PID bit, the
// horizontal velocity ones the NTUN bit.
void Raviri::Log_Write_PIDS()
{
    if (should_log(log_bit::PID)) {
        logger.Write_PID(LOG_PIDR_MSG, attitude_control->get_rate_roll_pid().get_pid_info());
        logger.Write_PID(LOG_PIDP_MSG, attitude_control->get_rate_pitch_pid().get_pid_info());
        logger.Write_PID(LOG_PIDY_MSG, attitude_control->get_rate_yaw_pid().get_pid_info());
        logger.Write_PID(LOG_PIDA_MSG, pos_control->get_accel_z_pid().get_pid_info());
    }
    // The horizontal velocity controllers are logged only in modes that need GPS, as elsewhere
    // their terms would say little about the flight.
    if (should_log(log_bit::NTUN) && flightmode->requires_GPS()) {
        logger.Write_PID(LOG_PIDN_MSG, pos_control->get_vel_xy_pid().get_pid_info_x());
        logger.Write_PID(LOG_PIDE_MSG, pos_control->get_vel_xy_pid().get_pid_info_y());
    }
}

void Raviri::Log_Write_EKF_POS()
{
    ahrs.Log_Write();
}

void Raviri::Log_Write_Data(LogDataID id, int32_t value)
{
    if (!should_log(log_bit::ANY)) {
        return;
    }
    const log_Data_Int32t pkt{LOG_PACKET_HEADER_INIT(LOG_DATA_INT32_MSG), NV_HAL::micros64(), uint8_t(id), value};
    // Written as a critical block, unlike the periodic records, because a single event is not
    // repeated if it is lost.
    logger.WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Has its own message type, so values above 2147483647 are not logged as negative numbers.
void Raviri::Log_Write_Data(LogDataID id, uint32_t value)
{
    if (!should_log(log_bit::ANY)) {
        return;
    }
    const log_Data_UInt32t pkt{LOG_PACKET_HEADER_INIT(LOG_DATA_UINT32_MSG), NV_HAL::micros64(), uint8_t(id), value};
    logger.WriteCriticalBlock(&pkt, sizeof(pkt));
}

void Raviri::Log_Video_Stabilisation()
{
    if (should_log(log_bit::VIDEO_STABILISATION)) {
        ahrs.write_video_stabilisation();
    }
}

void Raviri::Log_Write_Guided_Position_Target(uint8_t sub_mode, const Vector3f &pos_target_cm, bool terrain_alt,
                                              const Vector3f &vel_target_cms, const Vector3f &accel_target_cmss)
{
    // Targets are stored in the units they arrive in, cm, cm/s and cm/s/s, without scaling.
    // terrain_alt becomes 0 or 1.
    const log_Guided_Position_Target pkt{
        LOG_PACKET_HEADER_INIT(LOG_GUIDED_POSITION_TARGET_MSG),
        NV_HAL::micros64(),
        sub_mode,
        pos_target_cm.x,
        pos_target_cm.y,
        pos_target_cm.z,
        uint8_t(terrain_alt),
        vel_target_cms.x,
        vel_target_cms.y,
        vel_target_cms.z,
        accel_target_cmss.x,
        accel_target_cmss.y,
        accel_target_cmss.z,
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}

void Raviri::Log_Write_Guided_Attitude_Target(uint8_t sub_mode, float roll_rad, float pitch_rad, float yaw_rad,
                                              const Vector3f &ang_vel_rads, float thrust, float climb_rate_ms)
{
    // Angles and rates come in radians and are logged in degrees, so a yaw of 1.5708 shows as
    // about 90. Thrust and climb rate are stored unchanged, the latter in m/s.
    const log_Guided_Attitude_Target pkt{
        LOG_PACKET_HEADER_INIT(LOG_GUIDED_ATTITUDE_TARGET_MSG),
        NV_HAL::micros64(),
        sub_mode,
        degrees(roll_rad),
        degrees(pitch_rad),
        degrees(yaw_rad),
        degrees(ang_vel_rads.x),
        degrees(ang_vel_rads.y),
        degrees(ang_vel_rads.z),
        thrust,
        climb_rate_ms,
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}
