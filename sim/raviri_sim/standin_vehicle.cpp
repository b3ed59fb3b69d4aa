/*
 * Ties the board's libraries together into one running vehicle, held in a single static object.
 * firmware_main hands that object to the HAL; its setup() loads the parameters and brings the
 * libraries up in a fixed order, and its loop() runs the scheduler, whose task table calls back
 * into the vehicle and its libraries. The link classes answer questions that one library has about
 * another by reading the same object, so they depend on it being constructed and, for live data,
 * on setup() having run. Ground-station messages and commands enter through Link, which handles
 * some itself and leaves the rest to its base class.
 */
#include "sim/raviri_sim/standin_vehicle.h"

#include "board/chibios/gpio.h"
#include "board/chibios/raw_console.h"
#include "board/chibios/rc_output_board_links.h"
#include "board/chibios/scheduler.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "control/motors/motors.h"
#include "core/filesystem/filesystem.h"
#include "core/logger/log_structure.h"
#include "io/rc_protocol/rc_protocol.h"
#include "gcs/gcs_log_structure.h"
#include "sensors/gps/gps_log_structure.h"
#include "sensors/baro/baro_log_structure.h"
#include "sensors/rpm/rpm_log_structure.h"
#include "sensors/battery/battery_log_structure.h"
#include "sensors/optical_flow/optical_flow_log_structure.h"
#include "sensors/rangefinder/rangefinder_log_structure.h"
#include "sensors/visual_odom/visual_odom_log_structure.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"
#include "estimation/ahrs/ahrs_log_structure.h"
#include "io/esc_telem/esc_telem_log_structure.h"
#include "estimation/dal/dal.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"

namespace standin {

namespace {

// MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, MAV_STATE_STANDBY, MAV_TYPE_QUADROTOR.
constexpr uint8_t BASE_MODE = 1;
constexpr uint8_t SYSTEM_STATUS = 3;
constexpr uint8_t FRAME_TYPE_QUAD = 2;
// The GPS and compass bits of LOG_BITMASK.
constexpr uint32_t GPS_LOG_BIT = 4;
constexpr uint32_t COMPASS_LOG_BIT = 8192;
// The current-log bit of LOG_BITMASK, which the battery records follow.
constexpr uint32_t LOG_BATTERY_BIT = 512;
// The LOG_BITMASK bits of the inertial sensors' records: control tuning (with the notch
// frequencies), IMU, fast IMU, raw IMU samples and fast notch frequencies.
constexpr uint32_t LOG_CTUN_BIT = 16;
constexpr uint32_t LOG_IMU_BIT = 128;
constexpr uint32_t LOG_IMU_FAST_BIT = 0x40000;
constexpr uint32_t LOG_IMU_RAW_BIT = 0x80000;
constexpr uint32_t LOG_NOTCH_FAST_BIT = 0x200000;
constexpr uint16_t MAV_CMD_PREFLIGHT_CALIBRATION = 241;
// PREFLIGHT_CALIBRATION's param5 (x) of the six-position accelerometer calibration.
constexpr int32_t CALIBRATE_ACCEL_SIX_POSITIONS = 1;
constexpr uint32_t PREFLIGHT_CALIBRATION_EXPECTED_MS = 30000;
// The compass calibration commands the link hands to the compass.
constexpr uint16_t MAV_CMD_FIXED_MAG_CAL_YAW = 42006;
constexpr uint16_t MAV_CMD_DO_START_MAG_CAL = 42424;
constexpr uint16_t MAV_CMD_DO_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t MAV_CMD_DO_CANCEL_MAG_CAL = 42426;
// The BARO records follow the IMU bit of LOG_BITMASK.
constexpr int32_t LOG_BARO_BIT = int32_t(LOG_IMU_BIT);
// The vehicle's failsafe actions from the highest priority down.
const int8_t failsafe_priorities[] = {5, 1, 2, 4, 3, 0, NV_BattMonitor::PRIORITY_LIST_END};
// The bit of LOG_BITMASK that the RFND records follow.
constexpr uint32_t RANGEFINDER_LOG_BIT = 16;
// The bit of LOG_BITMASK that the OF records follow.
constexpr uint32_t OPTFLOW_LOG_BIT = 1U << 14;

// Defined ahead of the tables and param_system because objects in one source file are constructed
// in the order they are written: the tables take addresses inside the vehicle, and one row calls
// ahrs.ekf3() on it.
Vehicle the_vehicle;
Params &params = the_vehicle.params;

// One table row for a whole group: the member's address, the group's own table and its key. member
// may be a path, as in front.chan_parameters[0].
#define STANDIN_GROUP(name, member, table, key)                                                                    \
    {name, &the_vehicle.member, NV_Param::group(table), 0, key, nv_var_type::GROUP}

// No two rows share a key, and a new row needs a free one. New rows go above the NONE row, which
// closes the table.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &params.format_version, 0.0f, 0, 0, nv_var_type::INT16},
    {"SYSID_THISMAV", &params.sysid_this_mav, 1.0f, 0, 112, nv_var_type::INT16},
    {"SYSID_MYGCS", &params.sysid_my_gcs, 255.0f, 0, 113, nv_var_type::INT16},
    STANDIN_GROUP("SERIAL", serial_manager, NV_SerialManager::var_info, 119),
    {"TELEM_DELAY", &params.telem_delay, 0.0f, 0, 115, nv_var_type::INT8},
    {"LOG_BITMASK", &params.log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    STANDIN_GROUP("SR0_", front.chan_parameters[0], GCS_MAVLINK_Parameters::var_info, 110),
    STANDIN_GROUP("SR1_", front.chan_parameters[1], GCS_MAVLINK_Parameters::var_info, 111),
    STANDIN_GROUP("SR2_", front.chan_parameters[2], GCS_MAVLINK_Parameters::var_info, 116),
    STANDIN_GROUP("SR3_", front.chan_parameters[3], GCS_MAVLINK_Parameters::var_info, 125),
    STANDIN_GROUP("SR4_", front.chan_parameters[4], GCS_MAVLINK_Parameters::var_info, 127),
    STANDIN_GROUP("BRD_", board_config, NV_BoardConfig::var_info, 15),
    STANDIN_GROUP("CAN_", can_manager, NV_CANManager::var_info, 8),
    STANDIN_GROUP("SCHED_", scheduler, NV_Scheduler::var_info, 12),
    STANDIN_GROUP("LOG", logger, NV_Logger::var_info, 253),
    STANDIN_GROUP("NTF_", notify, NV_Notify::var_info, 73),
    STANDIN_GROUP("RELAY", relay, NV_Relay::var_info, 13),
    STANDIN_GROUP("", g2, ParamsG2::var_info, 6),
    STANDIN_GROUP("GPS", gps, NV_GPS::var_info, 16),
    STANDIN_GROUP("BATT", battery, NV_BattMonitor::var_info, 36),
    STANDIN_GROUP("INS", ins, NV_InertialSensor::var_info, 3),
    STANDIN_GROUP("COMPASS_", compass, Compass::var_info, 147),
    STANDIN_GROUP("BARO", baro, NV_Baro::var_info, 11),
    STANDIN_GROUP("RNGFND", rangefinder, RangeFinder::var_info, 53),
    STANDIN_GROUP("AHRS_", ahrs, NV_AHRS::var_info, 159),
    STANDIN_GROUP("RPM", rpm, NV_RPM::var_info, 250),
    {"EK3_", &the_vehicle.ahrs.ekf3(), NV_Param::group(NavEKF3::var_info), 0, 7, nv_var_type::GROUP},
    // Rows that the vehicle will keep in its own blocks; here at keys of their own.
    {"SYSID_ENFORCE", &params.sysid_enforce, 0.0f, 0, 260, nv_var_type::INT8},
    STANDIN_GROUP("STAT_", stats, NV_Stats::var_info, 261),
    STANDIN_GROUP("CUST_ROT", custom_rotations, NV_CustomRotations::var_info, 262),
    STANDIN_GROUP("ESC_TLM", esc_telem, NV_ESC_Telem::var_info, 263),
    STANDIN_GROUP("FLOW", optflow, NV_OpticalFlow::var_info, 264),
    STANDIN_GROUP("VISO", visual_odom, NV_VisualOdom::var_info, 265),
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};

// Constructed after var_info, which it is given; the checking and loading of values wait for
// setup().
NV_Param param_system(var_info);

// The first number is the rate in hertz (one_hz_loop has 1, ten_hz_logging_loop 10), with 0 for
// tasks that go with every loop, such as loop_rate_logging. The last number orders the tasks: the
// rows stand in ascending order of it, from 0 to 171, and a new task belongs where its number
// fits. Equal numbers, as in the two rows with 75, do occur.
const NV_Scheduler::Task scheduler_tasks[] = {
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, ins_update, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, motors_output, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, read_AHRS, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, gps_update, 50, 200, 9),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, update_batt_compass, 10, 120, 15),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, read_rangefinder, 20, 100, 33),
    SCHED_TASK_CLASS(NV_OpticalFlow, &the_vehicle.optflow, update, 200, 160, 36),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, update_altitude, 10, 100, 42),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, update_events, 50, 75, 60),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, baro_accumulate, 50, 90, 63),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, loop_rate_logging, 0, 50, 75),
    SCHED_TASK_CLASS(Compass, &the_vehicle.compass, cal_update, 100, 200, 75),
    SCHED_TASK_CLASS(NV_Notify, &the_vehicle.notify, update, 50, 300, 78),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, one_hz_loop, 1, 100, 81),
    SCHED_TASK_CLASS(NV_ESC_Telem, &the_vehicle.esc_telem, update, 100, 50, 84),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, gcs_update_receive, 400, 180, 102),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, gcs_update_send, 400, 550, 105),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, ten_hz_logging_loop, 10, 350, 114),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, twentyfive_hz_logging, 25, 110, 117),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, logger_periodic_tasks, 400, 300, 120),
    SCHED_TASK_CLASS(NV_InertialSensor, &the_vehicle.ins, periodic, 400, 50, 123),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, scheduler_update_logging, 0.1f, 75, 126),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, rpm_update, 40, 200, 129),
    SCHED_TASK_CLASS(NV_InertialSensor, &the_vehicle.ins, acal_update, 10, 100, 135),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, tcal_update, 10, 100, 135),
    SCHED_TASK_CLASS(Vehicle, &the_vehicle, stats_update, 1, 100, 171),
};

// Each macro brings in the record layouts of one library or subject. setup() counts the rows from
// the array itself, so adding a macro here is enough as long as the total fits the uint8_t it is
// passed in, 255 at most.
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,
    LOG_STRUCTURE_FROM_GCS, LOG_STRUCTURE_GPS, LOG_STRUCTURE_BATTERY, LOG_STRUCTURE_RANGEFINDER,
    LOG_STRUCTURE_INERTIAL_SENSOR, LOG_STRUCTURE_AHRS, LOG_STRUCTURE_ESC, LOG_STRUCTURE_REPLAY,
    LOG_STRUCTURE_EKFGSF, LOG_STRUCTURE_BARO, LOG_STRUCTURE_RPM, LOG_STRUCTURE_OPTFLOW,
    LOG_STRUCTURE_VISUAL_ODOM, LOG_STRUCTURE_EKF3,
};

}  // namespace

// The groups nested in ParamsG2, which var_info reaches through its row with key 6. The numbers 16
// and 19 tell them apart within the block, so another group needs a number of its own.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ParamsG2::var_info[] = {
    PARAM_NESTED_GROUP("SERVO", 16, ParamsG2, servo_channels, SRV_Channels),
    PARAM_NESTED_GROUP("TCAL", 19, ParamsG2, temp_calibration, NV_TempCalibration),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

bool LoggerLinks::output_is_gpio(uint8_t chan)
{
    // chan counts from 0, so channel 8 tests bit 256 of the mask. It has to stay below 32, since
    // shifting 1U by its full width or more is undefined.
    return (SRV_Channels::get_output_channel_mask(SRV_Channel::k_GPIO) & (1U << chan)) != 0;
}

uint8_t LoggerLinks::compass_count()
{
    return the_vehicle.compass.get_count();
}

bool LoggerLinks::compass_sample(uint8_t instance, CompassSample &sample)
{
    return the_vehicle.compass.log_sample(instance, sample);
}

void LoggerLinks::ahrs_update()
{
    the_vehicle.ahrs.update(false);
}

uint8_t Link::sysid_my_gcs() const
{
    // The parameter is stored with 16 bits and the link uses 8, so only values from 0 to 255 come
    // through unchanged; 256 would read as 0.
    return uint8_t(params.sysid_my_gcs.get());
}

bool Link::sysid_enforce() const
{
    return params.sysid_enforce.get() != 0;
}

uint8_t Link::base_mode() const
{
    return BASE_MODE;
}

uint8_t Link::vehicle_system_status() const
{
    return SYSTEM_STATUS;
}

uint32_t Link::telem_delay() const
{
    return uint32_t(params.telem_delay.get());
}

// False tells the caller that the message did not go out. The two GPS messages test for room first
// and take their result from that test, while the compass messages report their own result. Ids
// without a case here fall to the base class.
bool Link::try_send_message(nv_message id)
{
    switch (id) {
    case MSG_GPS_RAW_INT:
        if (!check_payload_size(MAVLINK_MSG_ID_GPS_RAW_INT_LEN)) {
            return false;
        }
        the_vehicle.gps.send_mavlink_gps_raw(chan);
        return true;
    case MSG_ESC_TELEMETRY:
        the_vehicle.esc_telem.send_esc_telemetry_mavlink(chan);
        return true;
    case MSG_GPS2_RAW:
        if (!check_payload_size(MAVLINK_MSG_ID_GPS2_RAW_LEN)) {
            return false;
        }
        the_vehicle.gps.send_mavlink_gps2_raw(chan);
        return true;
    case MSG_MAG_CAL_PROGRESS:
        return the_vehicle.compass.send_mag_cal_progress(*this);
    case MSG_MAG_CAL_REPORT:
        return the_vehicle.compass.send_mag_cal_report(*this);
    default:
        return GCS_MAVLINK::try_send_message(id);
    }
}

// A message with a case here does not reach the base class, so a case has to do everything that
// message needs.
void Link::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_COMMAND_ACK:
        // Without a calibrator there is nobody waiting for the acknowledgement, and it is dropped.
        if (NV_AccelCal *acal = the_vehicle.ins.get_acal()) {
            mavlink_command_ack_t ack;
            mavlink_msg_command_ack_decode(&msg, &ack);
            acal->handle_command_ack(ack);
        }
        break;
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        the_vehicle.gps.handle_msg(chan, msg);
        break;
    case MAVLINK_MSG_ID_DISTANCE_SENSOR:
        the_vehicle.rangefinder.handle_msg(msg);
        break;
    case MAVLINK_MSG_ID_OPTICAL_FLOW:
        the_vehicle.optflow.handle_msg(msg);
        break;
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_POSITION_DELTA:
        handle_vision_message(msg);
        break;
    default:
        GCS_MAVLINK::handle_message(msg);
        break;
    }
}

// Until the link takes in external inputs itself: the vision messages go to visual
// odometry stamped with their arrival and without errors, which it raises to its floors.
void Link::handle_vision_message(const mavlink_message_t &msg)
{
    NV_VisualOdom &visual_odom = the_vehicle.visual_odom;
    // Taken once, so the pose and speed branches use the same clock for the arrival time, next to
    // the sender's own p.usec.
    const uint32_t now_ms = NV_HAL::millis();
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE: {
        mavlink_vision_position_estimate_t p;
        mavlink_msg_vision_position_estimate_decode(&msg, &p);
        visual_odom.handle_pose_estimate(p.usec, now_ms, p.x, p.y, p.z, p.roll, p.pitch, p.yaw, 0.0f, 0.0f,
                                         p.reset_counter);
        break;
    }
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE: {
        mavlink_vision_speed_estimate_t p;
        mavlink_msg_vision_speed_estimate_decode(&msg, &p);
        visual_odom.handle_vision_speed_estimate(p.usec, now_ms, Vector3f(p.x, p.y, p.z), p.reset_counter);
        break;
    }
    // handle_message lets three ids through and two have cases above, so this is the position
    // delta, passed on without decoding. A further id added there would land here too unless it
    // gets its own case.
    default:
        visual_odom.handle_vision_position_delta_msg(msg);
        break;
    }
}

// Until the vehicle's command handling: the six-position accelerometer calibration and
// the positions the station answers it with.
MAV_RESULT Link::handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    switch (packet.command) {
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_preflight_calibration(packet);
    case MAV_CMD_DO_START_MAG_CAL:
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        // Start, accept and cancel share one handler, which gets the whole packet and so can tell
        // them apart by its command.
        return the_vehicle.compass.handle_mag_cal_command(packet);
    case MAV_CMD_FIXED_MAG_CAL_YAW:
        // The compass mask must be one a byte holds.
        if (!(packet.param2 >= 0.0f && packet.param2 <= 255.0f)) {
            // The range test is negated so that NaN, which fails both comparisons, is refused as
            // well. Past this point the conversion to a byte is defined: 3.0 becomes mask 3, the
            // first two bits.
            return MAV_RESULT_FAILED;
        }
        return the_vehicle.compass.mag_cal_fixed_yaw(packet.param1, uint8_t(packet.param2), packet.param3,
                                                      packet.param4, false);
    case MAV_CMD_ACCELCAL_VEHICLE_POS: {
        NV_AccelCal *acal = the_vehicle.ins.get_acal();
        // The comparison and the call together form the condition of the choice, so a missing
        // calibrator and a position it turns down both answer FAILED.
        return acal != nullptr && acal->gcs_vehicle_position(packet.param1) ? MAV_RESULT_ACCEPTED
                                                                           : MAV_RESULT_FAILED;
    }
    default:
        return GCS_MAVLINK::handle_command_int_packet(packet, msg);
    }
}

// Starts the accelerometer calibration in steps that each can end it: disarmed, the right kind
// asked for, gyros calibrated, calibrator present. Accepted means only that it has begun; the
// positions arrive later as MAV_CMD_ACCELCAL_VEHICLE_POS commands or as acknowledgements in
// handle_message.
MAV_RESULT Link::handle_preflight_calibration(const mavlink_command_int_t &packet)
{
    // Comes before the look at packet.x, so while armed every calibration request gets FAILED and
    // the text, even a kind that is not supported.
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        return MAV_RESULT_FAILED;
    }
    if (packet.x != CALIBRATE_ACCEL_SIX_POSITIONS) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Announces the long wait before the gyro calibration begins, which holds up this thread until
    // it returns.
    EXPECT_DELAY_MS(PREFLIGHT_CALIBRATION_EXPECTED_MS);
    NV_InertialSensor &ins = the_vehicle.ins;
    if (!ins.calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }
    ins.acal_init();
    // acal_init() returns nothing, so whether there is a calibrator shows only here.
    if (ins.get_acal() == nullptr) {
        return MAV_RESULT_FAILED;
    }
    // Passing this link makes it the one the calibrator talks to, so the prompts go to the station
    // that asked.
    ins.get_acal()->start(this);
    return MAV_RESULT_ACCEPTED;
}

uint8_t Front::frame_type() const
{
    return FRAME_TYPE_QUAD;
}

uint8_t Front::sysid_this_mav() const
{
    return uint8_t(params.sysid_this_mav.get());
}

void BoardLinks::board_setup()
{
    // Which outputs are GPIOs is the servo functions'; the pin configuration is the
    // board configuration's.
    static const ChibiOS::GPIO::Links gpio_links{
        SRV_Channels::is_GPIO,
        [] { return NV::boardConfig()->get_alt_config(); },
    };
    // The cast is unchecked: hal.gpio has to be the ChibiOS driver, as it is on this board. Both
    // sets of links go in before the two init() calls below, so that the drivers can already ask
    // which outputs are GPIOs.
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(gpio_links);
    ChibiOS::BoardRCOutputLinks::set_servo_links({SRV_Channels::is_GPIO, SRV_Channels::channel_function});
    hal.gpio->init();
    hal.rcout->init();
}

void BoardLinks::force_safety_off()
{
    hal.rcout->force_safety_off();
}

uint8_t BoardLinks::safety_switch_state()
{
    return uint8_t(hal.util->safety_switch_state());
}

bool BoardLinks::retry_mount()
{
    return NV::FS().retry_mount();
}

void BoardLinks::update_receive()
{
    the_vehicle.front.update_receive();
}

void BoardLinks::update_send()
{
    the_vehicle.front.update_send();
}

// Gives an altitude only with a 3D fix or better, and otherwise leaves altitude_m as it was. The
// GPS location holds centimetres, so 58400 becomes 584 m.
bool BaroLinks::gps_altitude_m(float &altitude_m)
{
    const NV_GPS &gps = the_vehicle.gps;
    if (gps.is_force_disabled() || gps.status() < NV_GPS::FIX_3D) {
        return false;
    }
    altitude_m = float(gps.location().alt) * 0.01f;
    return true;
}

uint8_t DalLinks::baro_count()
{
    return the_vehicle.baro.num_instances();
}

uint8_t DalLinks::baro_primary()
{
    return the_vehicle.baro.get_primary();
}

bool DalLinks::baro_healthy(uint8_t instance)
{
    return the_vehicle.baro.healthy(instance);
}

float DalLinks::baro_altitude(uint8_t instance)
{
    return the_vehicle.baro.get_altitude(instance);
}

uint32_t DalLinks::baro_last_update_ms(uint8_t instance)
{
    return the_vehicle.baro.get_last_update(instance);
}

float MotorsLinks::air_density_ratio()
{
    return the_vehicle.baro.get_air_density_ratio();
}

// Records the failsafe and carries out no action. The slots form a ring: count goes on rising as
// the total of calls, and once KEPT calls are in, the next one overwrites slot 0, the oldest.
void BatteryFailsafes::handle(const char *type, int8_t action)
{
    calls[count % KEPT] = {type, action};
    count++;
}

// The battery monitor gets its failsafe handler bound to this object's own battery_failsafes, so
// its calls end in handle() above.
Vehicle::Vehicle()
    : battery(LOG_BATTERY_BIT,
              NV_BattMonitor::FailsafeHandler::bind<BatteryFailsafes, &BatteryFailsafes::handle>(&battery_failsafes),
              failsafe_priorities)
{
    // In place before the data layer's first frame; a test may put its own in their place
    // before the board starts.
    NV_DAL::set_links(&dal_links);
    NV_Motors::set_links(&motors_links);
}

// Start-up runs in an order that later steps rely on. Parameters are loaded before the libraries
// that are configured by them, and each set of links is in place before the init() of the library
// that asks through it. A new library needs the same: links and log bits first, then init(), after
// whatever it reads from.
void Vehicle::setup()
{
    NV_Param::setup_sketch_defaults();
    // The console comes up before the parameters are loaded, so the line below and anything
    // printed while loading can be seen.
    serial_manager.init_console();
    console_printf("Raviri host board: the vehicle is not built yet\n");
    NV_Param::check_var_info();
    NV_Param::setup();
    NV_Param::load_all();
    // Needs the stored values, so it follows load_all(), and it precedes the first use of the
    // servo channels.
    SRV_Channels::upgrade_parameters();
    NV_BoardConfig::set_links(&board_links);
    board_config.init();
    can_manager.init();
    notify.init();
    battery.init();
    NV_Baro::set_links(&baro_links);
    baro.init();
    scheduler.set_sample_source(&ins);
    // The count is narrowed to uint8_t, which limits the table to 255 tasks; it has 26 now.
    scheduler.init(scheduler_tasks, uint8_t(sizeof(scheduler_tasks) / sizeof(scheduler_tasks[0])), -1);
    // The front end gets its port finder and logger link before front.init() and the port setup
    // further down. logger_link serves the front end, while logger_links on the next lines serves
    // the logger itself.
    front.set_port_finder(&serial_ports);
    front.set_logger_link(&logger_link);
    NV_Logger::set_links(&logger_links);
    // No vehicle messages yet: the log holds the common records and the link's.
    logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    // Logging stops first, while the file system is still there to take the last of the log;
    // unmounting first would leave the logger without it. The lambda captures nothing and reaches
    // both through their global accessors.
    ChibiOS::set_reboot_shutdown_hook([] {
        NV::logger()->StopLoggingForShutdown();
        NV::FS().unmount();
    });
    front.init();
    NV::RC();  // the RC receiver decoders, handed the RC input port by the serial manager
    serial_manager.init();
    // The attitude reference's side of what the sensors read from above.
    ins.set_links(&ins_links);
    gps.set_attitude_view(&ahrs);
    gps.set_log_gps_bit(GPS_LOG_BIT);
    // Takes its port from the serial manager, so it follows serial_manager.init().
    gps.init(serial_manager);
    compass.set_log_bit(COMPASS_LOG_BIT);
    Compass::set_links(&compass_links);
    compass.init();
    // The outputs as the vehicle starts them, without motors.
    SRV_Channels::enable_aux_servos();
    relay.init();
    board_config.init_safety();
    front.setup_console();
    front.setup_uarts();
    // After the ground-station ports, as the vehicle starts them: the ground station hears
    // the rangefinders' probe texts.
    rangefinder.set_log_rfnd_bit(RANGEFINDER_LOG_BIT);
    // A pitch of 270 degrees turns the forward axis straight down, so the orientation passed here
    // is that of a sensor facing the ground.
    rangefinder.init(ROTATION_PITCH_270);
    // As the vehicle starts up: RC input after the ground-station ports, which then hear
    // which receiver is found.
    hal.rcin->init();
    stats.init();
    custom_rotations.init();
    ins.set_log_raw_bit(LOG_IMU_RAW_BIT);
    baro.set_log_baro_bit(LOG_BARO_BIT);
    baro.calibrate(true);
    NV_RPM::set_links(&rpm_esc_links);
    rpm.init();
    // The sample rate has to suit the main loop, whose rate the scheduler knows since its init()
    // above. The attitude reference starts after the inertial sensors it reads.
    ins.init(scheduler.get_loop_rate_hz());
    ahrs.set_vehicle_class(2);
    ahrs.init();
    // As the vehicle starts them: optical flow with the other sensors, visual odometry
    // after the vehicle's own start-up.
    NV_OpticalFlow::set_links(&estimator_links);
    optflow.init(OPTFLOW_LOG_BIT);
    NV_VisualOdom::set_links(&estimator_links);
    visual_odom.init();
    g2.servo_channels.init();
    // Comes after the last init(), so that no parameter count taken during start-up lives on.
    NV_Param::invalidate_count();
    front.send_text(MAV_SEVERITY_INFO, "Stand-in vehicle: the vehicle is not built yet");
}

// calc_pwm() works the outputs out first; the writes between cork() and push() are then held back
// and released together, so that the channels change at the same moment. Every cork() needs its
// push(), or the new values stay held.
void Vehicle::motors_output()
{
    SRV_Channels::calc_pwm();
    SRV_Channels::cork();
    SRV_Channels::output_ch_all();
    SRV_Channels::push();
}

// The fast log bits move records from the slower tasks to this one. The slower tasks test for the
// same bits and stay quiet, so a record type is written at one rate, not two.
void Vehicle::loop_rate_logging()
{
    if (logger.should_log(LOG_NOTCH_FAST_BIT)) {
        ins.write_notch_log_messages();
    }
    if (logger.should_log(LOG_IMU_FAST_BIT)) {
        ins.Write_IMU();
    }
}

// With the vibration the notch frequencies, which the vehicle logs with its altitude.
void Vehicle::ten_hz_logging_loop()
{
    if (logger.should_log(LOG_IMU_BIT | LOG_IMU_FAST_BIT | LOG_IMU_RAW_BIT)) {
        ins.Write_Vibration();
    }
    // The default LOG_BITMASK of 176126 contains 16 but not 0x200000, so it selects this branch
    // and not the one in loop_rate_logging().
    if (logger.should_log(LOG_CTUN_BIT) && !logger.should_log(LOG_NOTCH_FAST_BIT)) {
        ins.write_notch_log_messages();
    }
}

void Vehicle::twentyfive_hz_logging()
{
    // With the default LOG_BITMASK, which has bit 128 and lacks 0x40000, the IMU records are
    // written from here at 25 Hz.
    if (logger.should_log(LOG_IMU_BIT) && !logger.should_log(LOG_IMU_FAST_BIT)) {
        ins.Write_IMU();
    }
}

// The battery is read first so that the compass gets a fresh voltage, and read() comes last so
// that it works with the updated one. The battery is read even when no compass is available.
void Vehicle::update_batt_compass()
{
    battery.read();
    if (compass.available()) {
        Compass_PerMotor &per_motor = compass.per_motor();
        // A low-pass filter that moves a tenth of the way on each call: from 12.0 V with the
        // battery at 11.0 V it goes to 11.9 V, then 11.81 V. At the task's 10 Hz about two thirds
        // of a step is covered in a second, so changing the task's rate changes the filter too.
        per_motor.set_voltage(0.9f * per_motor.get_voltage() + 0.1f * battery.voltage());
        compass.read();
    }
}

void Vehicle::loop()
{
    scheduler.loop();
}

// Hands out the one static vehicle by reference; the caller does not own it.
Vehicle &vehicle()
{
    return the_vehicle;
}

void firmware_main()
{
    // Passes no arguments on, only the vehicle, whose setup() and loop() are the program from
    // here.
    hal.run(0, nullptr, &the_vehicle);
}

}  // namespace standin
