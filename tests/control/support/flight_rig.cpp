/*
 * Plays a multirotor on the simulated board so that a test body can fly it in closed loop.
 * on_board boots the world, start builds the libraries in dependency order and returns a Rig, and
 * the body then drives the main loop through Rig::passes, which runs the scheduler's task table.
 * The tasks, the parameter table and the Rig share one process-wide set of objects, which start
 * constructs and the code here does not tear down, so a flight needs a process of its own.
 * Parameters are set in two rounds, because the controllers they belong to exist only after the
 * sensors and the estimator have started.
 */
#include "tests/control/support/flight_rig.h"

#include <math.h>

#include <memory>
#include <new>

#include "board/chibios/scheduler.h"
#include "control/autotune/autotune_log_structure.h"
#include "control/avoidance/avoidance_log_structure.h"
#include "control/precland/precland_log_structure.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "can/manager/can_manager.h"
#include "control/attitude/multiraviri_settings.h"
#include "control/weathervane/weathervane.h"
#include "control/wpnav/circle.h"
#include "control/wpnav/loiter.h"
#include "control/wpnav/wpnav.h"
#include "core/filesystem/filesystem.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs_links.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "tests/estimation/support/scripted_filter.h"
#include "estimation/ahrs/ahrs_log_structure.h"
#include "sensors/gps/gps_log_structure.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"
#include "io/srv_channel/srv_channels.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/uart_model.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sim/board/world_board.h"
#include "sim/board/world_gnss.h"
#include "sim/devices/ublox_receiver.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/control/support/world_vehicle.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"

namespace flight_test {

namespace {

// The board's sleep between loop passes that did not boost the main thread, us.
constexpr uint16_t LOOP_SLEEP_US = 50;
// Serial 3 is USART1: the GPS.
constexpr uint8_t SERIAL3_USART = 1;
// The body runs inside the first loop pass, so this limit spans the boot and the whole flight
// together: 900 * 1,000,000 = 900,000,000 us.
constexpr uint64_t MAX_BOOT_US = 900 * SECOND;
// The records of LOG_BITMASK: 16 control tuning (CTRL), 32 navigation tuning (PSC).
constexpr uint32_t LOG_CONTROL_TUNING = 16;
constexpr uint32_t LOG_NAV_TUNING = 32;
// Handed to the GPS library in start. The LOG_BITMASK row's default, 176126 = 131072 + 32768 +
// 8192 + 4094, contains this bit and the two above, so a flight that sets its own mask must keep
// 4, 16 and 32 to keep these records.
constexpr uint32_t LOG_GPS_BIT = 4;
// The vehicle's class for the reference (a multirotor).
constexpr uint8_t VEHICLE_CLASS_COPTER = 2;

using world_vehicle::ParametersG2;

// The objects of the parameter table live here until a boot constructs them.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
// Static storage gives the parameter table fixed addresses before the objects exist, and alignas
// makes the raw bytes fit for the placement new in start.
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_SerialManager) uint8_t serial_storage[sizeof(NV_SerialManager)];
alignas(NV_InertialSensor) uint8_t ins_storage[sizeof(NV_InertialSensor)];
alignas(Compass) uint8_t compass_storage[sizeof(Compass)];
alignas(NV_GPS) uint8_t gps_storage[sizeof(NV_GPS)];
alignas(NV_AHRS) uint8_t ahrs_storage[sizeof(NV_AHRS)];

// These values stand alone in the table, outside a library's group. start_motors hands frame_type,
// rc_speed and aparm to the motors and controllers, and start gives log_bitmask to the logger.
NV_Int16 format_version;
NV_Int32 log_bitmask;
NV_Int8 frame_type;
NV_Int16 rc_speed;
NV_MultiRaviri aparm;
// The controllers and the mixer, and their classes' tables, as the vehicle's pointer
// entries reach them.
NV_MotorsMatrix *motors_object;
// The table reaches this through its own address, as it does the object pointer above, so the row
// can be laid out while motors_object is still null.
const NV_Param::GroupInfo *motors_var_info = NV_MotorsMultiraviri::var_info;
SK_AttitudeControl_Multi *attitude_object;
const NV_Param::GroupInfo *attitude_var_info = SK_AttitudeControl_Multi::var_info;
SK_PosControl *position_object;
SK_WPNav *wpnav_object;
SK_Loiter *loiter_object;
SK_Circle *circle_object;
SK_WeatherVane weathervane;

// Rows with FLAG_POINTER hold the address of a pointer that is null until start_motors fills it.
// Names under MOT_, ATC_, PSC, WPNAV_, LOIT_ and CIRCLE_ therefore have to wait for the second
// round of set_existing. The row of type NONE closes the table and must stay last.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"SERIAL", serial_storage, NV_Param::group(NV_SerialManager::var_info), 0, 119, nv_var_type::GROUP},
    {"ANGLE_MAX", &aparm.angle_max, NV_Param::DefaultOrGroup(3000.0f), 0, 34, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
    {"FRAME_TYPE", &frame_type, NV_Param::DefaultOrGroup(1.0f), 0, 149, nv_var_type::INT8},
    {"COMPASS_", compass_storage, NV_Param::group(Compass::var_info), 0, 147, nv_var_type::GROUP},
    {"INS", ins_storage, NV_Param::group(NV_InertialSensor::var_info), 0, 3, nv_var_type::GROUP},
    {"ATC_", &attitude_object, NV_Param::group_pointer(&attitude_var_info),
     NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, 102, nv_var_type::GROUP},
    {"PSC", &position_object, NV_Param::group(SK_PosControl::var_info), NV_Param::FLAG_POINTER, 103,
     nv_var_type::GROUP},
    {"WPNAV_", &wpnav_object, NV_Param::group(SK_WPNav::var_info), NV_Param::FLAG_POINTER, 101, nv_var_type::GROUP},
    {"LOIT_", &loiter_object, NV_Param::group(SK_Loiter::var_info), NV_Param::FLAG_POINTER, 105, nv_var_type::GROUP},
    {"CIRCLE_", &circle_object, NV_Param::group(SK_Circle::var_info), NV_Param::FLAG_POINTER, 104,
     nv_var_type::GROUP},
    {"WVANE_", &weathervane, NV_Param::group(SK_WeatherVane::var_info), 0, 59, nv_var_type::GROUP},
    {"AHRS_", ahrs_storage, NV_Param::group(NV_AHRS::var_info), 0, 159, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"GPS", gps_storage, NV_Param::group(NV_GPS::var_info), 0, 16, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"MOT_", &motors_object, NV_Param::group_pointer(&motors_var_info),
     NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, 90, nv_var_type::GROUP},
    {"RC_SPEED", &rc_speed, NV_Param::DefaultOrGroup(490.0f), 0, 192, nv_var_type::INT16},
    {"", g2_storage, NV_Param::group(ParametersG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
// Ties the table to the parameter system; the static NV_Param calls in start need it to be
// constructed already.
NV_Param param_system(var_info);

// Both ways of starting the log pass the number of entries as uint8_t, so the expanded table must
// not exceed 255 entries.
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS,        LOG_STRUCTURE_MSG, LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_MAG,
    LOG_STRUCTURE_MODE,           LOG_STRUCTURE_DMS, LOG_STRUCTURE_PID,       LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV,             LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC,       LOG_STRUCTURE_FILE,
    LOG_STRUCTURE_VER,            LOG_STRUCTURE_GPS, LOG_STRUCTURE_AHRS,      LOG_STRUCTURE_INERTIAL_SENSOR,
    LOG_STRUCTURE_SIMPLE_AVOID,
    LOG_STRUCTURE_SRTL,
    LOG_STRUCTURE_PRECLAND,
    LOG_STRUCTURE_AUTOTUNE,
};

// What the sensor front ends read of the reference and the mixer.
struct InsLinks : NV_AHRS_InsLinks {
    // False while there is no mixer or it drives no output. The null check matters because the
    // link is installed, and the inertial sensor initialised, before start_motors creates the
    // mixer.
    bool motor_mask(uint32_t &mask) const override
    {
        mask = motors_object != nullptr ? motors_object->get_motor_mask() : 0;
        return mask != 0;
    }
};
struct CompassLinks : NV_AHRS_CompassLinks {
    // On false, dcm is left as the caller had it.
    bool get_rotation_body_to_ned(Matrix3f &dcm) override
    {
        const NV_AHRS *ahrs = NV::ahrs();
        if (ahrs == nullptr) {
            return false;
        }
        dcm = ahrs->get_rotation_body_to_ned();
        return true;
    }
};
InsLinks ins_links;
CompassLinks compass_links;

// The vehicle the rig plays: its libraries and its main-loop tasks.
struct Vehicle {
    // A copy kept in the global, so that the tasks and the captureless function given to
    // start_outputs can read it.
    Options options;
    ParametersG2 *g2 = nullptr;
    NV_Scheduler *scheduler = nullptr;
    NV_Logger *logger = nullptr;
    NV_SerialManager *serial_manager = nullptr;
    NV_InertialSensor *ins = nullptr;
    Compass *compass = nullptr;
    NV_GPS *gps = nullptr;
    NV_AHRS *ahrs = nullptr;
    NV_AHRS_View *view = nullptr;
    NV_InertialNav *inav = nullptr;
    // Points at a board that lives on on_world_board's stack, so it is good only while that boot
    // runs. It is set after the boot and before start reads the world.
    sim::board::WorldBoard *attached = nullptr;
    // Set only when the flight logs into memory; Rig::log takes null to mean that the log is on
    // the card.
    logtest::MemoryBackend *memory = nullptr;
    std::string card_image;
    // Refreshed by each call of Rig::passes. start returns its Rig by value, so an address taken
    // there might not be that of the Rig the body holds.
    Rig *rig = nullptr;

    void ins_update() { ins->update(); }
    void ins_periodic() { ins->periodic(); }
    void gps_update() { gps->update(); }
    void compass_read() { compass->read(); }
    void logger_periodic() { logger->periodic_tasks(); }
    // The vehicle's time step for the mixer and controllers, then the rate loop.
    void run_rate_controller()
    {
        // The scheduler's loop time, not the nominal 2.5 ms, goes to the mixer and both
        // controllers before the rate loop runs. The position controller uses the same step later
        // in the pass, when the mode updates it.
        const float dt = scheduler->get_last_loop_time_s();
        motors_object->set_dt(dt);
        attitude_object->set_dt(dt);
        position_object->set_dt(dt);
        attitude_object->rate_controller_run();
    }
    // Servo outputs and motor outputs are both written between cork and push, so that they leave
    // as one update. The interlock simply follows the armed state and is set before output, so
    // arming or disarming takes effect in the very pass that sees it.
    void motors_output()
    {
        SRV_Channels::calc_pwm();
        SRV_Channels::cork();
        SRV_Channels::output_ch_all();
        motors_object->set_interlock(motors_object->armed());
        motors_object->output();
        SRV_Channels::push();
    }
    // The truth goes in before the update, so that the reference works on this pass's state of the
    // world and not on the previous one.
    void read_ahrs()
    {
        if (options.estimate == Estimate::TRUTH) {
            feed_truth();
        }
        ahrs->update(true);
    }
    void read_inertia() { inav->update(); }
    // Home at the estimator's first position, as the vehicle sets it on the ground.
    void update_home()
    {
        Location loc;
        // Runs in every pass but acts once: home stays where it was first set, and until the
        // estimator can give a location the attempt is repeated on the next pass.
        if (!ahrs->home_is_set() && ahrs->get_location(loc)) {
            ahrs->set_home(loc);
        }
    }
    void update_flight_mode()
    {
        // rig is null until the first call of passes, and mode is empty until take_off or the test
        // sets it. Until then a pass runs the rate loop and the outputs with no new demand.
        if (rig != nullptr && rig->mode) {
            rig->mode();
        }
    }
    void ten_hz_logging()
    {
        if (logger->should_log(LOG_NAV_TUNING)) {
            position_object->write_log();
        }
        if (logger->should_log(LOG_CONTROL_TUNING)) {
            attitude_object->control_monitor_log();
        }
    }
    // The Kalman filter's lanes are put onto the world as it is before every step.
    void feed_truth()
    {
        // Asking for the world brings it up to the present instant, so the state is as fresh as
        // the pass that reads it.
        const sim::world::BodyState &s = attached->world_now().state();
        ekf_script::Script truth;
        truth.yaw_aligned = true;
        truth.horizontal = true;
        truth.origin_set = options.origin_set;
        truth.origin = options.origin;
        const Quaternion attitude(float(s.attitude.w), float(s.attitude.x), float(s.attitude.y), float(s.attitude.z));
        // Each lane gets the same attitude, so it does not matter which one the filter selects.
        for (ekf_script::Core &c : truth.cores) {
            c.attitude = attitude;
        }
        truth.pos_ne = Vector2f(float(s.position_ned.x), float(s.position_ned.y));
        // Down stays positive here, as in the world's state: a vehicle 10 m up gives -10.
        truth.pos_d = float(s.position_ned.z);
        truth.velocity = Vector3f(float(s.velocity_ned.x), float(s.velocity_ned.y), float(s.velocity_ned.z));
        ekf_script::apply(ahrs->ekf3(), truth);
    }
};
// The one instance behind the task table below, which binds its address. Only options is replaced
// by on_board; the other fields keep what the last start left in them.
Vehicle vehicle;

// The first seven rows have rate 0 and run in every pass in this order: sample, rate loop, motors,
// estimate, cache, mode, home. The mode comes after the motor output, so a demand it sets reaches
// the rate loop and the motors on the next pass, 2.5 ms later. Moving a row changes that delay or
// lets a task read the previous pass's data.
const NV_Scheduler::Task scheduler_tasks[] = {
    SCHED_TASK_CLASS(Vehicle, &vehicle, ins_update, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, run_rate_controller, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, motors_output, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, read_ahrs, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, read_inertia, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, update_flight_mode, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, update_home, 0, 0, 0),
    SCHED_TASK_CLASS(Vehicle, &vehicle, gps_update, 50, 200, 9),
    SCHED_TASK_CLASS(Vehicle, &vehicle, compass_read, 10, 120, 15),
    SCHED_TASK_CLASS(Vehicle, &vehicle, ten_hz_logging, 10, 350, 114),
    SCHED_TASK_CLASS(Vehicle, &vehicle, logger_periodic, 400, 300, 120),
    SCHED_TASK_CLASS(Vehicle, &vehicle, ins_periodic, 400, 50, 123),
};

void start_logging()
{
    NV_Logger &logger = *vehicle.logger;
    if (vehicle.options.card) {
        // Static because the logger goes on using the links after this function has returned.
        static servo_board::LoggerLinks logger_links;
        NV_Logger::set_links(&logger_links);
        // The vehicle is still disarmed when start waits for logging to begin, so logging while
        // disarmed has to be on before Init.
        logger._params.log_disarmed.set(1);
        logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    } else {
        vehicle.memory = servo_board::log_to_memory(logger, log_structure,
                                                    uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    }
}

// Builds the mixer, the controllers and the navigators, each on references to those built before
// it, so the order of the new expressions is fixed. Stored values are loaded object by object,
// because NV_Param::load_all ran while these pointers were null. The scheduler, the view and the
// navigation cache must exist already.
void start_motors(Params &later)
{
    const uint16_t loop_rate = vehicle.scheduler->get_loop_rate_hz();
    motors_object = new NV_MotorsMatrix(loop_rate);
    NV_Param::load_object_from_eeprom(motors_object, NV_MotorsMultiraviri::var_info);
    attitude_object = new SK_AttitudeControl_Multi(*vehicle.view, aparm, *motors_object);
    NV_Param::load_object_from_eeprom(attitude_object, SK_AttitudeControl_Multi::var_info);
    position_object = new SK_PosControl(*vehicle.view, *vehicle.inav, *motors_object, *attitude_object);
    NV_Param::load_object_from_eeprom(position_object, SK_PosControl::var_info);
    wpnav_object = new SK_WPNav(*vehicle.inav, *vehicle.view, *position_object, *attitude_object);
    NV_Param::load_object_from_eeprom(wpnav_object, SK_WPNav::var_info);
    loiter_object = new SK_Loiter(*vehicle.inav, *vehicle.view, *position_object, *attitude_object);
    NV_Param::load_object_from_eeprom(loiter_object, SK_Loiter::var_info);
    circle_object = new SK_Circle(*vehicle.inav, *vehicle.view, *position_object);
    NV_Param::load_object_from_eeprom(circle_object, SK_Circle::var_info);
    // The second round: the pointer rows now lead to real objects. A name left over this time
    // belongs to nothing in the table, such as a misspelt one, and fails the test. The message
    // reads later.front() only on failure, when the list is not empty.
    later = world_vehicle::set_existing(later);
    EXPECT_TRUE(later.empty()) << later.front().first;
    // Comes after the second round, so that the frame, the output functions and the MOT_ values
    // which the mixer reads at its start are the flight's own.
    world_vehicle::start_motor_outputs(*motors_object, *vehicle.g2, frame_type.get(), rc_speed);
    motors_object->output_min();
    attitude_object->parameter_sanity_check();
}

// Runs once per process, on the main thread in the first loop pass. The objects are constructed
// before the table is checked and loaded, since its rows point into their storage, and the
// flight's parameters are set before the libraries' init calls read them.
Rig start()
{
    NV_Param::setup_sketch_defaults();
    vehicle.g2 = new (g2_storage) ParametersG2();
    vehicle.scheduler = new (scheduler_storage) NV_Scheduler();
    vehicle.logger = new (logger_storage) NV_Logger(log_bitmask);
    vehicle.serial_manager = new (serial_storage) NV_SerialManager();
    vehicle.ins = new (ins_storage) NV_InertialSensor();
    vehicle.compass = new (compass_storage) Compass();
    vehicle.gps = new (gps_storage) NV_GPS();
    vehicle.ahrs = new (ahrs_storage) NV_AHRS();
    static NV_CANManager can;
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    // A quad X with its four motors on the first four outputs, then the flight's own.
    Params params = {{"FRAME_CLASS", 1},     {"FRAME_TYPE", 1},       {"SERVO1_FUNCTION", 33},
                     {"SERVO2_FUNCTION", 34}, {"SERVO3_FUNCTION", 35}, {"SERVO4_FUNCTION", 36}};
    if (vehicle.options.estimate == Estimate::ESTIMATOR) {
        // The compass calibrated for the world's hard iron (mG); the height from the GPS,
        // there being no barometer.
        const sim::world::Vec3 &iron = vehicle.attached->world_now().options().compasses[0].offset_nt;
        // World iron is in nT and the parameter in mG, with 100 nT to 1 mG. The sign is reversed
        // because the offset is added to cancel the iron: 10000 nT on x gives -100.
        params.insert(params.end(), {{"COMPASS_OFS_X", float(-iron.x / 100)},
                                     {"COMPASS_OFS_Y", float(-iron.y / 100)},
                                     {"COMPASS_OFS_Z", float(-iron.z / 100)},
                                     {"AHRS_GPS_USE", 2}});
    }
    // Appended last, so that a flight's value for a name already listed, FRAME_TYPE for instance,
    // is set after the rig's own and wins.
    params.insert(params.end(), vehicle.options.params.begin(), vehicle.options.params.end());
    Params later = world_vehicle::set_existing(params);

    // start_outputs takes a plain function pointer, so the lambda cannot capture and reads the
    // option through the global vehicle.
    world_vehicle::start_outputs([] { return uint8_t(vehicle.options.external_i2c ? 1 : 0); });
    if (vehicle.options.card) {
        // The card has to be mounted before start_logging, which opens the log on it.
        EXPECT_TRUE(NV::FS().retry_mount());
    }
    start_logging();

    vehicle.serial_manager->init();
    vehicle.gps->set_log_gps_bit(LOG_GPS_BIT);
    vehicle.gps->init(*vehicle.serial_manager);
    Compass::set_links(&compass_links);
    vehicle.compass->init();
    vehicle.ins->set_links(&ins_links);
    vehicle.scheduler->set_sample_source(vehicle.ins);
    // Must precede both uses of get_loop_rate_hz: the inertial sensor's init just below and the
    // mixer's constructor in start_motors.
    vehicle.scheduler->init(scheduler_tasks, uint8_t(sizeof(scheduler_tasks) / sizeof(scheduler_tasks[0])), -1);
    vehicle.ins->init(vehicle.scheduler->get_loop_rate_hz());

    NV_AHRS &ahrs = *vehicle.ahrs;
    ahrs.set_vehicle_class(VEHICLE_CLASS_COPTER);
    ahrs.init();
    // The view and the cache are made here because the controllers and navigators in start_motors
    // keep working through them.
    vehicle.view = ahrs.create_view(ROTATION_NONE);
    vehicle.inav = new NV_InertialNav(ahrs);
    // Without the truth behind it the filter stays off: the estimate is DCM's.
    if (vehicle.options.estimate != Estimate::TRUTH) {
        ahrs.ekf3().enable().set(0);
    }

    start_motors(later);
    vehicle.g2->servo_channels.init();

    // The members are references, filled in the order the struct declares them, to objects that
    // outlive this function, so returning the Rig by value leaves them valid. The empty braces are
    // the mode: no flight mode runs during the start.
    Rig rig{*motors_object, *attitude_object, *position_object, ahrs,          *vehicle.view,
            *vehicle.inav,  *wpnav_object,   *loiter_object,   *circle_object, weathervane,
            {}};
    // The log's start-up messages go out first; with the truth the filter runs before
    // the flight starts.
    EXPECT_TRUE(rig.run_until([] { return vehicle.logger->logging_started(); }, 1000));
    // 10000 ms allows 10000 * 1000 / 2500 = 4000 passes. A timeout here or above is recorded as a
    // failure but does not stop the start, so the body still runs.
    if (vehicle.options.estimate == Estimate::TRUTH) {
        EXPECT_TRUE(rig.run_until([&] { return ahrs.active_EKF_type() == NV_AHRS::EKFType::THREE; }, 10000));
    }
    return rig;
}

}  // namespace

void Rig::arm()
{
    world_vehicle::arm(motors);
}

void Rig::disarm()
{
    world_vehicle::disarm(motors);
}

// The body occupies the main thread inside the board's first loop pass, so the board's own loop
// cannot turn meanwhile. Time for the vehicle, and with it the tasks, advances through these
// calls.
void Rig::passes(uint32_t n)
{
    vehicle.rig = this;
    // As the board runs the vehicle's loop: a short sleep unless the pass boosted the
    // main thread, then the watchdog's pat that the monitor watches.
    ChibiOS::Scheduler &board_scheduler = *static_cast<ChibiOS::Scheduler *>(hal.scheduler);
    for (uint32_t i = 0; i < n; i++) {
        vehicle.scheduler->loop();
        if (!board_scheduler.check_called_boost()) {
            board_scheduler.delay_microseconds(LOOP_SLEEP_US);
        }
        board_scheduler.watchdog_pat();
    }
}

bool Rig::run_until(const std::function<bool()> &done, uint32_t max_ms)
{
    // Milliseconds become whole passes, rounded down: 1000 ms is 400 passes, while 2 ms is none
    // and only tests done once. The product is 32-bit, so max_ms must stay at or below 4,294,967.
    return world_vehicle::run_until(done, max_ms * 1000 / PASS_US, [&] { passes(1); });
}

void Rig::take_off(float height_m)
{
    if (vehicle.options.estimate == Estimate::ESTIMATOR) {
        // On the ground until the estimator has its heading, a position and home.
        EXPECT_TRUE(run_until([&] { return ahrs.home_is_set() && ahrs.have_initial_yaw(); }, 60000));
    }
    // Arming waits for the estimator the flight asked for, so that the controllers do not take off
    // on the other one and jump when it changes.
    const NV_AHRS::EKFType expected =
        vehicle.options.estimate == Estimate::TRUTH ? NV_AHRS::EKFType::THREE : NV_AHRS::EKFType::DCM;
    EXPECT_TRUE(run_until([&] { return ahrs.active_EKF_type() == expected; }, 5000));
    arm();
    motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    // The limits are set before the controllers are initialised below, and the correction limits
    // match the motion limits: 150 down and 250 up, with 250 for acceleration.
    position.set_max_speed_accel_z(-150, 250, 250);
    position.set_correction_speed_accel_z(-150, 250, 250);
    position.set_max_speed_accel_xy(500, 250);
    position.set_correction_speed_accel_xy(500, 250);
    attitude.reset_target_and_rate();
    attitude.reset_rate_controller_I_terms();
    position.relax_z_controller(0.0f);
    position.init_xy_controller();
    // The position controller works in centimetres: 10 m becomes 1000.
    const float target_cm = height_m * 100.0f;
    // The mode stays installed after take_off returns and holds the height until the test replaces
    // it. It captures this, so the Rig must stay at its address as long as the mode is in use;
    // target_cm is a local and is captured by value.
    mode = [this, target_cm] {
        motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
        attitude.set_throttle_mix_max(1.0f);
        if (motors.get_spool_state() != NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
            // Still spooling up: nothing to hold yet.
            position.relax_z_controller(0.0f);
            position.relax_velocity_controller_xy();
            attitude.reset_target_and_rate();
            attitude.reset_rate_controller_I_terms();
            attitude.set_throttle_out(0.0f, true, 2.0f);
            return;
        }
        // Repeated in every pass, since the target moves towards the height by steps and does not
        // jump there.
        position.set_alt_target_with_slew(target_cm);
        position.update_z_controller();
        if (inav.get_position_z_up_cm() < 50.0f) {
            // On its feet the ground holds the vehicle: no integrator to wind up.
            position.soften_for_landing_xy();
        }
        // With no velocity or acceleration asked for, the horizontal target stays where the
        // controller was initialised, above the start.
        Vector2f zero;
        position.input_vel_accel_xy(zero, Vector2f());
        position.update_xy_controller();
        // Needs the thrust vector that the horizontal update has just produced. The zeros ask for
        // heading north and no turn rate.
        attitude.input_thrust_vector_heading(position.get_thrust_vector(), 0.0f, 0.0f);
    };
    // For 10 m the climb counts as done above 980 cm, within 15000 ms or 6000 passes. The 3000 ms
    // that follow, 1200 passes, let the speed and overshoot die out.
    EXPECT_TRUE(run_until([&] { return inav.get_position_z_up_cm() > target_cm - 20.0f; }, 15000));
    run_ms(3000);
}

sim::world::World &Rig::world()
{
    return vehicle.attached->world_now();
}

sim::world::Vec3 Rig::euler_deg()
{
    const sim::world::Quat &q = world().state().attitude;
    constexpr double DEG = 180.0 / sim::world::kPi;
    return {q.roll() * DEG, q.pitch() * DEG, q.yaw() * DEG};
}

sim::world::Vec3 Rig::rates_degs()
{
    return world().state().rates_body * (180.0 / sim::world::kPi);
}

sim::world::Vec3 Rig::rate_target_degs() const
{
    // What the controller asks for, in rad/s, as opposed to rates_degs, which reports how the body
    // really turns. A demand of 1 rad/s reads as about 57.3.
    const Vector3f &demand = attitude.rate_bf_targets();
    return sim::world::Vec3{double(demand.x), double(demand.y), double(demand.z)} * (180.0 / sim::world::kPi);
}

sim::world::Vec3 Rig::position_neu()
{
    const sim::world::Vec3 &p = world().state().position_ned;
    // Only the vertical sign changes, from down to up: (1, 2, -10) becomes (1, 2, 10).
    return {p.x, p.y, -p.z};
}

sim::world::Vec3 Rig::velocity_neu()
{
    const sim::world::Vec3 &v = world().state().velocity_ned;
    return {v.x, v.y, -v.z};
}

uint32_t Rig::internal_errors()
{
    return NV::internalerror().internal_errors;
}

void Rig::set(const char *name, float value)
{
    test_board::set_param(name, value);
}

float Rig::get(const char *name)
{
    return test_board::get_param(name);
}

logreader::Log Rig::log() const
{
    // The memory log is parsed as it stands, while the card's log is read from the image file and
    // so holds only what has been written out.
    if (vehicle.memory != nullptr) {
        return logreader::parse(vehicle.memory->bytes);
    }
    return logreader::parse(card_board::read_last_log(vehicle.card_image));
}

void on_board(const Options &options, const std::function<void(Rig &)> &body)
{
    vehicle.options = options;
    // The truth, the receiver and the card are declared outside the hooks, because the boot uses
    // them long after before_boot has returned.
    sim::board::WorldGnssTruth truth;
    sim::devices::UbloxReceiver::Options gps_options;
    gps_options.preconfigured = true;
    std::unique_ptr<sim::devices::UbloxReceiver> receiver;
    std::unique_ptr<sim::sdcard::SdCard> card;
    world_vehicle::BootHooks hooks;
    hooks.before_boot = [&] {
        receiver = std::make_unique<sim::devices::UbloxReceiver>(truth, gps_options);
        // The receiver is on its port before the board boots, but it starts only in after_boot,
        // once the world is attached.
        mcu::host::uart_attach(SERIAL3_USART, receiver.get());
        if (options.card) {
            vehicle.card_image = options.folder + "/sdcard.img";
            card = std::make_unique<sim::sdcard::SdCard>(vehicle.card_image, card_board::CARD_BLOCKS);
            // A failed assertion leaves only this hook; the boot itself still goes on.
            ASSERT_TRUE(card->open());
        }
    };
    hooks.after_boot = [&](sim::board::WorldBoard &attached) {
        receiver->start();
        vehicle.attached = &attached;
        if (card != nullptr) {
            card->attach(3, mcu::line(mcu::PORT_C, 13));
        }
    };
    world_vehicle::on_world_board(
        options.folder, sim::world::WorldOptions{},
        [&](sim::board::WorldBoard &) {
            // Starting here, and not in after_boot, puts the libraries' start and the flight on
            // the board's main thread.
            Rig rig = start();
            body(rig);
        },
        MAX_BOOT_US, hooks);
}

}  // namespace flight_test
