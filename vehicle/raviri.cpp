/*
 * Builds the vehicle object, brings it up and answers questions about its state. The constructor
 * wires filters, hooks and links; load_parameters fills the settings, and init_norvane depends on
 * them when it allocates the mixer and controllers for the frame class, starts the sensors and
 * enters the first flight mode. The mixer and controllers live on the heap behind pointers: some
 * getters test these for null, while the position and auto-armed checks dereference motors and
 * need start-up to have got that far.
 */
#include "vehicle/raviri.h"

#include <new>

#include "board/chibios/raw_console.h"
#include "board/chibios/scheduler.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/motors/motors_coax.h"
#include "control/motors/motors_matrix.h"
#include "control/motors/motors_single.h"
#include "control/motors/motors_tailsitter.h"
#include "control/motors/motors_tri.h"
#include "core/filesystem/filesystem.h"
#include "core/filesystem/filesystem_mission.h"
#include "core/storage/storage_manager.h"
#include "estimation/dal/dal.h"

Raviri raviri;

namespace {

// The battery failsafe actions from the highest priority down.
const int8_t failsafe_priorities[] = {5, 1, 2, 4, 3, 0, NV_BattMonitor::PRIORITY_LIST_END};

// Frame classes with a mixer of their own, and those that have none.
enum FrameClass : uint8_t {
    FRAME_CLASS_Y6 = 5,
    FRAME_CLASS_TRI = 7,
    FRAME_CLASS_SINGLE = 8,
    FRAME_CLASS_COAX = 9,
    FRAME_CLASS_TAILSITTER = 10,
    FRAME_CLASS_HELI = 16,
    FRAME_CLASS_HELI_DUAL = 17,
};
// Parameter frame-type flags: this vehicle, and its tri frame.
constexpr uint16_t PARAM_FRAME_RAVIRI = 1;
constexpr uint16_t PARAM_FRAME_TRIRAVIRI = 16;

// The attitude reference's vehicle class.
constexpr uint8_t VEHICLE_CLASS_RAVIRI = 2;

// The ESC protocol of brushed motors, and the output rate they run at by default.
constexpr int8_t PWM_TYPE_BRUSHED = 3;
constexpr int16_t BRUSHED_RC_SPEED = 16000;

// RC auxiliary functions: the old arm/disarm and its replacement with air mode.
constexpr int16_t AUX_ARM_DISARM_OLD = 41;
constexpr int16_t AUX_ARM_DISARM_AIRMODE = 154;

// The vehicle's heap objects: an allocation failure stops start-up in the error loop.
template <typename T, typename... Args>
T *allocate(const char *name, Args &&...args)
{
    T *object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr) {
        NV_BoardConfig::allocation_error("%s", name);
    }
    return object;
}

}  // namespace

Raviri::Raviri()
    : battery(log_bit::CURRENT,
              NV_BattMonitor::FailsafeHandler::bind<Raviri, &Raviri::handle_battery_failsafe>(this),
              failsafe_priorities)
{
    // A starting cutoff of 5 Hz for the variance filters; init_norvane replaces it with
    // fs_ekf_filt at the end of start-up, so a change here does not carry into flight.
    for (LowPassFilter<float> *filter : {&pos_variance_filt, &vel_variance_filt, &hgt_variance_filt}) {
        filter->set_cutoff_frequency(5.0f);
    }
    land_accel_ef_filter.set_cutoff_frequency(1.0f);
    pilot_throttle_filter.set_cutoff_frequency(1.0f);
    yaw_I_filt.set_cutoff_frequency(0.05f);
    g2.mode_flowhold_ptr = &mode_flowhold;
    g2.autotune_ptr = &mode_autotune.autotune();
    // In place before the data layer's first frame and the first mixer.
    NV_DAL::set_links(&links.dal);
    NV_Motors::set_links(&links.motors);
    scheduler.set_sample_source(&ins);
    _gcs.set_port_finder(&serial_ports);
    _gcs.set_logger_link(&logger_link);
    _gcs.set_filesystem(&links.filesystem);
    _gcs.set_ftp_files(&links.ftp_files);
    _gcs.set_item_protocols(&links.item_protocols);
    mission_files.set_fence(&fence_file);
    NV_Filesystem_Mission::set_stores(&mission_files);
    _gcs.set_camera(&camera);
}

void raviri_main()
{
    hal.run(0, nullptr, &raviri);
}

void Raviri::get_scheduler_tasks(const NV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &performance_bit)
{
    tasks = scheduler_tasks;
    task_count = NUM_TASKS;
    performance_bit = log_bit::PM;
}

bool Raviri::get_wp_distance_m(float &distance) const
{
    distance = float(flightmode->wp_distance()) * 0.01f;
    return true;
}

bool Raviri::get_wp_bearing_deg(float &bearing) const
{
    bearing = float(flightmode->wp_bearing()) * 0.01f;
    return true;
}

bool Raviri::get_wp_crosstrack_error_m(float &xtrack_error) const
{
    xtrack_error = flightmode->crosstrack_error() * 0.01f;
    return true;
}

// When landed, or before allocate_motors has created the controller, the targets are zero and the
// call still returns true. A caller cannot tell this from a real zero demand by the return value.
bool Raviri::get_rate_ef_targets(Vector3f &rate_ef_targets) const
{
    if (ap.land_complete || attitude_control == nullptr) {
        rate_ef_targets.zero();
    } else {
        rate_ef_targets = attitude_control->get_euler_rate_target_rads();
    }
    return true;
}

void Raviri::load_parameters()
{
    hal.util->set_soft_armed(false);
    // A stored version that is missing or different wipes the storage. The new version is written
    // last, so a power loss during the erase leaves no matching version behind and the erase runs
    // again at the next boot.
    if (!g.format_version.load() || g.format_version.get() != FORMAT_VERSION) {
        console_printf("Firmware change: erasing EEPROM...\n");
        StorageManager::erase();
        NV_Param::erase_all();
        g.format_version.set_and_save(FORMAT_VERSION);
        console_printf("done.\n");
    }
    g.format_version.set_default(FORMAT_VERSION);
    const uint32_t before_us = NV_HAL::micros();
    NV_Param::load_all();
    convert_parameters();
    console_printf("load_all took %uus\n", unsigned(NV_HAL::micros() - before_us));
    NV_Param::invalidate_count();
    NV_Param::set_frame_type_flags(PARAM_FRAME_RAVIRI);
}

// The order of calls carries dependencies: parameters must already be loaded, allocate_motors has
// to precede the uses of motors and attitude_control further down, and the first mode is requested
// only after sensors, attitude reference and outputs have been started.
void Raviri::init_norvane()
{
    g2.stats.init();
    NV_BoardConfig::set_links(&links.board);
    BoardConfig.init();
    can_mgr.init();
    notify.init();
    notify_flight_mode();
    battery.init();
    rssi.init();
    NV_Baro::set_links(&links.baro);
    barometer.init();
    _gcs.setup_uarts();
    log_init();

    update_using_interlock();
    hal.rcin->init();
    init_rc_in();
    surface_tracking.init(SurfaceTracking::Surface(g2.surftrak_mode.get()));

    allocate_motors();

    convert_rc_options();
    RC_Channels::set_aux_targets(&aux_targets);
    rc().init();
    init_rc_out();
    ap.params_initialised = true;

    relay.init();
    hal.scheduler->register_timer_failsafe(failsafe_check_static, 1000);

    gps.set_attitude_view(&ahrs);
    gps.set_log_gps_bit(log_bit::GPS);
    gps.init(serial_manager);
    compass.set_log_bit(log_bit::COMPASS);
    Compass::set_links(&links.compass);
    compass.init();

    attitude_control->parameter_sanity_check();
    NV_OpticalFlow::set_links(&links.estimator);
    optflow.init(log_bit::OPTFLOW);
    NV_VisualOdom::set_links(&links.estimator);
    camera.init();
    init_precland();
    landinggear.init();

    barometer.set_log_baro_bit(int32_t(log_bit::IMU));
    barometer.calibrate(true);
    init_rangefinder();
    NV_RPM::set_links(&rpm_esc_links);
    rpm_sensor.init();
    mission.init();
    g2.smart_rtl.init();

    logger.setVehicle_Startup_Writer(FUNCTOR_BIND_MEMBER(&Raviri::Log_Write_Vehicle_Startup_Messages, Raviri));

    startup_INS_ground();

    // The vehicle is taken to start on the ground. While land_complete holds, get_rate_ef_targets
    // reports zero targets and auto_trim does not advance.
    ap.land_complete = true;
    ap.land_complete_maybe = true;
    failsafe_enable();

    ins.set_log_raw_bit(log_bit::IMU_RAW);
    motors->output_min();

    // The stored initial mode can be refused; stabilize is then requested, so that start-up does
    // not end on the refused choice.
    if (!set_mode(Mode::Number(g.initial_mode.get()), ModeReason::BOOT)) {
        set_mode(Mode::Number::STABILIZE, ModeReason::BOOT_FALLBACK);
    }

    for (LowPassFilter<float> *filter : {&pos_variance_filt, &vel_variance_filt, &hgt_variance_filt}) {
        filter->set_cutoff_frequency(g2.fs_ekf_filt.get());
    }
    ap.initialised = true;
}

// Objects are created in dependency order: the mixer and the attitude view, then the attitude
// controller, the position controller and the navigators, whose constructors take references to
// the earlier ones. Moving one up would dereference a pointer that is not yet set.
void Raviri::allocate_motors()
{
    const uint16_t loop_rate = scheduler.get_loop_rate_hz();
    switch (g2.frame_class.get()) {
    case FRAME_CLASS_TRI:
        motors = new (std::nothrow) NV_MotorsTri(loop_rate);
        NV_Param::set_frame_type_flags(PARAM_FRAME_TRIRAVIRI);
        break;
    case FRAME_CLASS_SINGLE:
        motors = new (std::nothrow) NV_MotorsSingle(loop_rate);
        break;
    case FRAME_CLASS_COAX:
        motors = new (std::nothrow) NV_MotorsCoax(loop_rate);
        break;
    case FRAME_CLASS_TAILSITTER:
        motors = new (std::nothrow) NV_MotorsTailsitter(loop_rate);
        break;
    case FRAME_CLASS_HELI:
    case FRAME_CLASS_HELI_DUAL:
        // Frames of another vehicle kind: no mixer of this vehicle flies them.
        break;
    default:
        motors = new (std::nothrow) NV_MotorsMatrix(loop_rate);
        break;
    }
    // Null here means either that memory ran out or that the class is one of the two helicopter
    // ones; class 16 is reported as FRAME_CLASS=16.
    if (motors == nullptr) {
        NV_BoardConfig::allocation_error("FRAME_CLASS=%u", unsigned(uint8_t(g2.frame_class.get())));
    }
    // load_all ran before this object existed, so its stored values are read in now. The same
    // holds for each controller below, and the PWM type tested further down reflects the stored
    // setting only after this load.
    NV_Param::load_object_from_eeprom(motors, motors_var_info);

    // The reference's own view, which it updates with every estimate.
    ahrs_view = ahrs.create_view(ROTATION_NONE);
    if (ahrs_view == nullptr) {
        NV_BoardConfig::allocation_error("NV_AHRS_View");
    }
    attitude_control = allocate<SK_AttitudeControl_Multi>("AttitudeControl", *ahrs_view, aparm, *motors);
    NV_Param::load_object_from_eeprom(attitude_control, attitude_control_var_info);
    pos_control = allocate<SK_PosControl>("PosControl", *ahrs_view, inertial_nav, *motors, *attitude_control);
    NV_Param::load_object_from_eeprom(pos_control, SK_PosControl::var_info);
    wp_nav = allocate<SK_WPNav>("WPNav", inertial_nav, *ahrs_view, *pos_control, *attitude_control);
    NV_Param::load_object_from_eeprom(wp_nav, SK_WPNav::var_info);
    loiter_nav = allocate<SK_Loiter>("LoiterNav", inertial_nav, *ahrs_view, *pos_control, *attitude_control);
    NV_Param::load_object_from_eeprom(loiter_nav, SK_Loiter::var_info);
    circle_nav = allocate<SK_Circle>("CircleNav", inertial_nav, *ahrs_view, *pos_control);
    NV_Param::load_object_from_eeprom(circle_nav, SK_Circle::var_info);

    set_frame_defaults();
    // Only the default changes, so a stored rate still applies. init_rc_out later passes the value
    // to set_update_rate, which is why it must be settled here.
    if (motors->get_pwm_type() == PWM_TYPE_BRUSHED) {
        g.rc_speed.set_default(BRUSHED_RC_SPEED);
    }
    param_conversion::convert_pid_parameters();
    NV_Param::invalidate_count();
}

// Rate-controller defaults of frames that fly unlike a flat multirotor; stored values win.
void Raviri::set_frame_defaults()
{
    // Needs attitude_control, so allocate_motors calls it once the controllers exist. Y6 gets its
    // own roll, pitch and yaw gains, a tri only a yaw D-filter cutoff, and other classes keep the
    // general defaults.
    switch (g2.frame_class.get()) {
    case FRAME_CLASS_Y6:
        attitude_control->get_rate_roll_pid().kP().set_default(0.1f);
        attitude_control->get_rate_roll_pid().kD().set_default(0.006f);
        attitude_control->get_rate_pitch_pid().kP().set_default(0.1f);
        attitude_control->get_rate_pitch_pid().kD().set_default(0.006f);
        attitude_control->get_rate_yaw_pid().kP().set_default(0.15f);
        attitude_control->get_rate_yaw_pid().kI().set_default(0.015f);
        break;
    case FRAME_CLASS_TRI:
        attitude_control->get_rate_yaw_pid().filt_D_hz().set_default(100.0f);
        break;
    default:
        break;
    }
}

// The old arm/disarm switch function becomes the one with air mode, in every channel.
void Raviri::convert_rc_options()
{
    char name[NV_Param::MAX_NAME_SIZE + 1];
    for (uint8_t i = 1; i <= 16; i++) {
        hal.util->snprintf(name, sizeof(name), "RC%u_OPTION", unsigned(i));
        float option;
        // The lookup comes first in the condition because option is uninitialised until it
        // succeeds. A stored 41.0 is cast to 41, matches and is saved as 154, so a second run
        // finds nothing to convert.
        if (NV_Param::get(name, option) && int16_t(option) == AUX_ARM_DISARM_OLD) {
            NV_Param::set_and_save_by_name(name, AUX_ARM_DISARM_AIRMODE);
        }
    }
}

// The mixer's outputs: the frame, the motors' functions and protocol, their rate and
// pulse range, the auxiliary servos.
void Raviri::init_rc_out()
{
    motors->init(NV_Motors::motor_frame_class(g2.frame_class.get()), NV_Motors::motor_frame_type(g.frame_type.get()));
    SRV_Channels::enable_aux_servos();
    if (motors->is_digital_pwm_type()) {
        SRV_Channels::set_digital_outputs(motors->get_motor_mask(), 0);
    }
    motors->set_update_rate(uint16_t(g.rc_speed.get()));
    motors->convert_pwm_min_max_param(1000, 2000);
    motors->update_throttle_range();
    esc_calibration.startup_check();
    SRV_Channels::update_aux_servo_function();
}

void Raviri::startup_INS_ground()
{
    // The reference's start-up levels itself from the accelerometers: the inertial
    // sensors start first.
    ins.set_links(&links.ins);
    ins.init(scheduler.get_loop_rate_hz());
    ahrs.set_vehicle_class(VEHICLE_CLASS_RAVIRI);
    ahrs.init();
    ahrs.reset();
}

// Disarmed, a predicted absolute position is enough; armed, the filter must really have one and
// must not be in constant-position mode. A status with only pred_horiz_pos_abs_ok set therefore
// passes before arming and fails afterwards.
bool Raviri::ekf_has_absolute_position() const
{
    if (!ahrs.have_inertial_nav()) {
        return false;
    }
    nav_filter_status status;
    ahrs.get_filter_status(status);
    if (!motors->armed()) {
        return status.flags.horiz_pos_abs_ok || status.flags.pred_horiz_pos_abs_ok;
    }
    return status.flags.horiz_pos_abs_ok && !status.flags.const_pos_mode;
}

// Requires a source of relative motion first, then splits on arming. Unlike the absolute check,
// the disarmed case looks at the predicted flag alone, so horiz_pos_rel_ok by itself does not pass
// until the motors are armed.
bool Raviri::ekf_has_relative_position() const
{
    if (!ahrs.have_inertial_nav()) {
        return false;
    }
    // Relative position comes from flow, visual odometry, or dead reckoning until it
    // times out.
    const bool dead_reckoning_ok = dead_reckoning.active && !dead_reckoning.timed_out;
    if (!optflow.enabled() && !visual_odom.enabled() && !dead_reckoning_ok) {
        return false;
    }
    nav_filter_status status;
    ahrs.get_filter_status(status);
    if (!motors->armed()) {
        return status.flags.pred_horiz_pos_rel_ok;
    }
    return status.flags.horiz_pos_rel_ok && !status.flags.const_pos_mode;
}

// An EKF failsafe overrides whatever the filter reports. Otherwise either kind of position will
// do, and the relative check runs only when the absolute one fails.
bool Raviri::position_ok() const
{
    if (failsafe.ekf) {
        return false;
    }
    return ekf_has_absolute_position() || ekf_has_relative_position();
}

bool Raviri::ekf_alt_ok() const
{
    if (!ahrs.have_inertial_nav()) {
        return false;
    }
    nav_filter_status status;
    ahrs.get_filter_status(status);
    return status.flags.vert_vel_ok && status.flags.vert_pos_ok;
}

bool Raviri::should_log(uint32_t mask)
{
    ap.logging_started = logger.logging_started();
    return logger.should_log(mask);
}

// Works as a latch: raised throttle while armed sets the flag, and disarming, or zero throttle in
// a manual-throttle mode, clears it. In other modes zero throttle leaves it set. One call never
// both clears and sets it, because the clearing branch returns first.
void Raviri::update_auto_armed()
{
    if (ap.auto_armed) {
        if (!motors->armed()) {
            set_auto_armed(false);
        } else if (mode_has_manual_throttle() && ap.throttle_zero && !failsafe.radio) {
            // A radio failsafe blocks this step, so a throttle that reads zero during the failsafe
            // does not clear the flag.
            set_auto_armed(false);
        }
        return;
    }
    if (!motors->armed()) {
        return;
    }
    // With an interlock, throttle_zero follows the interlock and not the stick (see
    // set_throttle_zero_flag), so the motors must also have reached THROTTLE_UNLIMITED before the
    // flag is set.
    if (ap.using_interlock) {
        if (!ap.throttle_zero && motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
            set_auto_armed(true);
        }
    } else if (!ap.throttle_zero) {
        set_auto_armed(true);
    }
}

// Zero until allocate_motors has created the mixer, so this can be called earlier in start-up.
float Raviri::notch_throttle() const
{
    return motors != nullptr ? motors->get_throttle() : 0.0f;
}

// Without a mixer this returns false: only a mixer that reports SHUT_DOWN counts as shut down.
bool Raviri::motors_shut_down() const
{
    return motors != nullptr && motors->get_spool_state() == NV_Motors::SpoolState::SHUT_DOWN;
}
