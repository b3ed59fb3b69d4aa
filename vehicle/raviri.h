// The vehicle object: the one `raviri`, root of ownership. On top of the base class's
// libraries it holds the vehicle's parameter blocks, the remaining libraries, the state
// flags and (on the heap, created at start-up) the motor mixer and the controllers.
#pragma once

#include <stdint.h>

#include "control/attitude/attitude_control_multi.h"
#include "control/attitude/multiraviri_settings.h"
#include "control/avoidance/avoidance.h"
#include "control/landing_gear/landing_gear.h"
#include "control/fence/fence_mission_items.h"
#include "control/mission/mission.h"
#include "control/mission/mission_file_stores.h"
#include "control/mission/rally.h"
#include "control/motors/motors_multiraviri.h"
#include "control/parachute/parachute.h"
#include "control/precland/precland.h"
#include "control/precland/precland_state_machine.h"
#include "control/position/pos_control.h"
#include "control/smartrtl/smartrtl.h"
#include "control/terrain/terrain.h"
#include "control/wpnav/circle.h"
#include "control/wpnav/loiter.h"
#include "control/wpnav/wpnav.h"
#include "core/filter/low_pass_filter.h"
#include "core/location/location.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "gcs/gcs_serial_ports.h"
#include "gcs/logging/logger_link.h"
#include "io/camera/camera.h"
#include "io/rc_channel/rc_mapper.h"
#include "sensors/baro/temp_calibration.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/rpm/rpm.h"
#include "sensors/rpm/rpm_esc_telem_links.h"
#include "vehicle/compassmot.h"
#include "vehicle/esc_calibration.h"
#include "vehicle/external_control_raviri.h"
#include "vehicle/failsafe.h"
#include "vehicle/gcs_raviri.h"
#include "vehicle/log_structure.h"
#include "vehicle/mode.h"
#include "vehicle/mode_acro.h"
#include "vehicle/mode_althold.h"
#include "vehicle/mode_auto.h"
#include "vehicle/mode_autotune.h"
#include "vehicle/mode_brake.h"
#include "vehicle/mode_circle.h"
#include "vehicle/mode_drift.h"
#include "vehicle/mode_flip.h"
#include "vehicle/mode_flowhold.h"
#include "vehicle/mode_follow.h"
#include "vehicle/mode_guided.h"
#include "vehicle/mode_guided_nogps.h"
#include "vehicle/mode_land.h"
#include "vehicle/mode_loiter.h"
#include "vehicle/mode_poshold.h"
#include "vehicle/mode_rtl.h"
#include "vehicle/mode_smartrtl.h"
#include "vehicle/mode_stabilize.h"
#include "vehicle/mode_throw.h"
#include "vehicle/motor_test.h"
#include "vehicle/parameters.h"
#include "vehicle/rangefinder_state.h"
#include "vehicle/raviri_arming.h"
#include "vehicle/rc_aux_targets_raviri.h"
#include "vehicle/surface_tracking.h"
#include "vehicle/vehicle.h"
#include "vehicle/vehicle_links.h"

// Air mode: the rate controller keeps working at zero throttle.
enum class AirMode : uint32_t { NOT_SET = 0, DISABLED = 1, ENABLED = 2 };

class Raviri : public NV_Vehicle {
public:
    friend class GCS_Raviri;
    friend class GCS_MAVLINK_Raviri;
    friend class NV_Arming_Raviri;

    Raviri();

    // The parameter format version: any other stored version erases the storage image.
    static constexpr int16_t FORMAT_VERSION = 120;

    // FLTMODE1..FLTMODE6.
    static constexpr uint8_t NUM_FLIGHT_MODES = 6;

    // --- Base class virtuals ------------------------------------------------------------
    bool set_mode(uint8_t new_mode, uint8_t reason) override;
    uint8_t get_mode() const override { return uint8_t(flightmode->mode_number()); }
    bool current_mode_requires_mission() const override { return flightmode->mode_number() == Mode::Number::AUTO; }
    void get_scheduler_tasks(const NV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit) override;
    bool is_landing() const override { return flightmode->is_landing(); }
    bool is_taking_off() const override { return flightmode->is_taking_off(); }
    // The current mode's destination, in metres and degrees.
    bool get_wp_distance_m(float &distance) const override;
    bool get_wp_bearing_deg(float &bearing) const override;
    bool get_wp_crosstrack_error_m(float &xtrack_error) const override;
    bool get_rate_ef_targets(Vector3f &rate_ef_targets) const override;
    void init_norvane() override;
    void load_parameters() override;

    bool is_tradheli() const { return false; }

    // The top-level parameter table.
    static const NV_Param::Info var_info[];

    // --- Navigation readiness -----------------------------------------------------------
    bool ekf_has_absolute_position() const;
    bool ekf_has_relative_position() const;
    bool position_ok() const;
    bool ekf_alt_ok() const;

    bool should_log(uint32_t mask);
    void update_auto_armed();

    // --- Task bodies --------------------------------------------------------------------
    void rc_loop();
    void throttle_loop();
    void update_batt_compass();
    void loop_rate_logging();
    void ten_hz_logging_loop();
    void twentyfive_hz_logging();
    void three_hz_loop();
    void one_hz_loop();
    void read_AHRS();
    void update_altitude();
    void run_nav_updates();
    void update_throttle_hover();
    void run_rate_controller();
    void read_inertia();
    void motors_output();
    void update_home_from_EKF();
    // Rows whose bodies belong to the libraries and vehicle parts that join later: each
    // runs nothing until then.
    void update_land_and_crash_detectors();
    void update_rangefinder_terrain_offset();
    void arm_motors_check();
    void auto_disarm_check();
    void auto_trim();
    void read_rangefinder();
    void update_precland();
    void landinggear_update();
    void standby_update();
    void terrain_update();
    void terrain_logging();
    void rc_read_aux_all() { rc().read_aux_all(); }
    void smart_rtl_save_position() { mode_smartrtl.save_position(); }
    void temp_calibration_update() { g2.temp_calibration.update(); }
    void gcs_update_receive() { _gcs.update_receive(); }
    void gcs_update_send() { _gcs.update_send(); }
    void ins_update() { ins.update(); }
    void ins_periodic() { ins.periodic(); }
    void scheduler_update_logging() { scheduler.update_logging(); }

    // --- Flight modes ---------------------------------------------------------------------
    // The only way the mode changes; false, with the mode unchanged, when refused.
    bool set_mode(Mode::Number mode, ModeReason reason);
    Mode *mode_from_mode_num(Mode::Number mode);
    void update_flight_mode();
    void exit_mode(Mode &old_flightmode, Mode &new_flightmode);
    void notify_flight_mode();
    void mode_change_failed(const Mode &mode, const char *reason);
    bool gcs_mode_enabled(Mode::Number mode);
    const char *mode_change_refusal(Mode &new_flightmode);

    // --- Pilot input ------------------------------------------------------------------
    void init_rc_in();
    void default_dead_zones();
    void read_radio();
    void set_throttle_and_failsafe(uint16_t throttle_pwm);
    void set_throttle_zero_flag(int16_t throttle_control);
    void radio_passthrough_to_motors();
    void save_trim();
    void auto_trim_cancel();
    void tuning();
    void apply_tuning(int8_t tune, float value);

    // --- Sensor glue ----------------------------------------------------------------------
    void init_rangefinder();
    void init_precland();
    bool rangefinder_alt_ok() const;
    bool rangefinder_up_ok() const;
    bool get_rangefinder_height_interpolated_cm(int32_t &height_cm) const;
    void read_barometer();
    void low_alt_avoidance();

    // --- Land, crash, thrust-loss and ground-effect detectors ---------------------------
    void set_land_complete(bool b);
    void set_land_complete_maybe(bool b);
    void update_land_detector();
    void update_throttle_mix();
    void update_ground_effect_detector();
    void update_ekf_terrain_height_stable();
    void crash_check();
    void thrust_loss_check();
    void yaw_imbalance_check();
    void parachute_check();
    void parachute_release();
    void parachute_manual_release();

    // --- Log records ----------------------------------------------------------------------
    void Log_Write_Control_Tuning();
    void Log_Write_Parameter_Tuning(uint8_t parameter, float value, float tune_min, float tune_max);
    void Log_Write_Attitude();
    void Log_Write_PIDS();
    void Log_Write_EKF_POS();
    void Log_Write_Data(LogDataID id, int32_t value);
    void Log_Write_Data(LogDataID id, uint32_t value);
    void Log_Video_Stabilisation();
    void Log_Write_Guided_Position_Target(uint8_t sub_mode, const Vector3f &pos_target_cm, bool terrain_alt,
                                          const Vector3f &vel_target_cms, const Vector3f &accel_target_cmss);
    void Log_Write_Guided_Attitude_Target(uint8_t sub_mode, float roll_rad, float pitch_rad, float yaw_rad,
                                          const Vector3f &ang_vel_rads, float thrust, float climb_rate_ms);

    // --- Home ---------------------------------------------------------------------------
    bool far_from_EKF_origin(const Location &loc) const;
    bool set_home(const Location &loc, bool lock);
    bool set_home_to_current_location(bool lock);
    bool set_home_to_current_location_inflight();
    uint32_t home_distance();
    int32_t home_bearing();

    // --- State setters ------------------------------------------------------------------
    void set_auto_armed(bool b);
    void set_simple_mode(uint8_t mode);
    void set_failsafe_radio(bool b);
    void set_failsafe_gcs(bool b);
    void update_using_interlock();

    // --- Routines for the flight modes --------------------------------------------------
    float get_pilot_desired_climb_rate(float throttle_control);
    float get_pilot_speed_dn() const;
    // The throttle channel's control mid-point; mid-range while no channels exist.
    float get_throttle_mid() const;
    float get_non_takeoff_throttle() const;
    void set_accel_throttle_I_from_pilot_throttle();
    void rotate_body_frame_to_NE(float &x, float &y) const;
    void update_simple_mode();
    void init_simple_bearing();
    void update_super_simple_bearing(bool force_update);

    // --- State --------------------------------------------------------------------------

    // The vehicle state flags, logged once a second as one word.
    union VehicleState {
        struct {
            uint32_t unused1 : 1;
            uint32_t unused_was_simple_mode : 2;
            uint32_t rc_checks_passed : 1;
            uint32_t prearm_passed : 1;
            uint32_t auto_armed : 1;
            uint32_t logging_started : 1;
            uint32_t land_complete : 1;
            uint32_t radio_frame_pending : 1;
            uint32_t unused2 : 1;
            uint32_t receiver_seen : 1;
            uint32_t compassmot_running : 1;
            uint32_t motor_test : 1;
            uint32_t initialised : 1;
            uint32_t land_complete_maybe : 1;
            uint32_t throttle_zero : 1;
            uint32_t unused3 : 1;
            uint32_t gps_glitch_active : 1;
            uint32_t using_interlock : 1;
            uint32_t land_reposition_active : 1;
            uint32_t interlock_switch_on : 1;
            uint32_t arming_delay_active : 1;
            uint32_t params_initialised : 1;
            uint32_t unused4 : 2;
            uint32_t armed_by_airmode_switch : 1;
            uint32_t precland_active : 1;
        };
        uint32_t value;
    };
    VehicleState ap{};

    // The failsafes in force.
    struct {
        uint8_t radio : 1;
        uint8_t gcs : 1;
        uint8_t ekf : 1;
        uint8_t terrain : 1;
        uint8_t : 1;
        uint8_t deadreckon : 1;
    } failsafe{};

    // Members in construction order (the base class's first).
    Parameters g;
    NV_MultiRaviri aparm;
    ParametersG2 g2{button};
    NV_Logger logger{g.log_bitmask};
    NV_Logger_GCSLink logger_link{logger};
    NV_RPM rpm_sensor;
    NV_Arming_Raviri arming;
    NV_RPM_ESC_Telem_Links rpm_esc_links;
    NV_OpticalFlow optflow;
    LowPassFilter<float> pos_variance_filt;
    LowPassFilter<float> vel_variance_filt;
    LowPassFilter<float> hgt_variance_filt;
    GCS_Raviri _gcs;
    GCS_SerialPorts serial_ports{serial_manager};
    ModeReason control_mode_reason = ModeReason::UNSET;
    // The reason of the latest mode request, granted or not.
    ModeReason _last_reason = ModeReason::UNSET;
    Mode::Number prev_control_mode = Mode::Number::STABILIZE;
    RCMapper rcmap;
    // Simple mode: the rotations of the pilot's sticks.
    float simple_cos_yaw = 1.0f;
    float simple_sin_yaw = 0.0f;
    int32_t super_simple_last_bearing = 0;
    float super_simple_cos_yaw = 1.0f;
    float super_simple_sin_yaw = 0.0f;
    uint8_t simple_mode = 0;
    VehicleLinks links;
    NV_BattMonitor battery;
    LowPassFilter<Vector3f> land_accel_ef_filter;
    LowPassFilter<float> pilot_throttle_filter;
    Location current_loc;
    NV_InertialNav inertial_nav{ahrs};
    NV_Camera camera{0x8000};
    SK_Avoid avoid;
    NV_Rally rally;
    NV_Parachute parachute;
    NV_LandingGear landinggear;
    NV_Terrain terrain;
    SK_PrecLand precland;
    SK_PrecLand_StateMachine precland_statemachine;
    NV_Mission mission;
    // The "@MISSION/" files over the mission, rally and fence stores.
    NV_MissionStores mission_files{mission, rally};
    SK_FenceFilePart fence_file{fence.polyfence()};
    NV_Param param_loader{var_info};
    LowPassFilter<float> yaw_I_filt;

    // The pilot's control channels, set at start-up.
    RC_Channel *channel_roll = nullptr;
    RC_Channel *channel_pitch = nullptr;
    RC_Channel *channel_throttle = nullptr;
    RC_Channel *channel_yaw = nullptr;
    // Consecutive frames below FS_THR_VALUE, and the time of the last frame.
    uint8_t failsafe_radio_counter = 0;
    uint32_t last_radio_update_ms = 0;
    uint32_t last_nonzero_throttle_ms = 0;
    AirMode air_mode = AirMode::NOT_SET;
    bool force_flying = false;
    uint8_t auto_trim_counter = 0;
    bool auto_trim_started = false;
    bool standby_active = false;

    // What the RC library's switch functions act on.
    RC_AuxTargets_Raviri aux_targets{*this};

    // The downward and upward rangefinders, and surface tracking on them.
    RangefinderState rangefinder_state{false};
    RangefinderState rangefinder_up_state{true};
    SurfaceTracking surface_tracking{*this};

    // An outside controller's velocity commands, flown by Guided.
    NV_ExternalControl_Raviri external_control;

    // The flight modes, and the current one.
    ModeStabilize mode_stabilize{*this};
    ModeAcro mode_acro{*this};
    ModeAltHold mode_althold{*this};
    ModeDrift mode_drift{*this};
    ModeLoiter mode_loiter{*this};
    ModeRTL mode_rtl{*this};
    ModePosHold mode_poshold{*this};
    ModeBrake mode_brake{*this};
    ModeSmartRTL mode_smartrtl{*this};
    ModeLand mode_land{*this};
    ModeCircle mode_circle{*this};
    ModeFlowHold mode_flowhold{*this};
    ModeGuided mode_guided{*this};
    ModeGuidedNoGPS mode_guided_nogps{*this};
    ModeFlip mode_flip{*this};
    ModeThrow mode_throw{*this};
    ModeAutoTune mode_autotune{*this};
    ModeFollow mode_follow{*this};
    ModeAuto mode_auto{*this, mission};

    // The ground tools that drive the motors outside flight.
    MotorTest motor_test;
    EscCalibration esc_calibration;
    CompassMot compassmot;
    Mode *flightmode = &mode_stabilize;

    // Created by allocate_motors, never freed.
    NV_MotorsMultiraviri *motors = nullptr;
    const NV_Param::GroupInfo *motors_var_info = NV_MotorsMultiraviri::var_info;
    NV_AHRS_View *ahrs_view = nullptr;
    SK_AttitudeControl_Multi *attitude_control = nullptr;
    const NV_Param::GroupInfo *attitude_control_var_info = SK_AttitudeControl_Multi::var_info;
    SK_PosControl *pos_control = nullptr;
    SK_WPNav *wp_nav = nullptr;
    SK_Loiter *loiter_nav = nullptr;
    SK_Circle *circle_nav = nullptr;

    // Cached values of the task bodies.
    int32_t baro_alt = 0;
    uint32_t _home_distance = 0;
    int32_t _home_bearing = 0;
    uint32_t arm_time_ms = 0;
    // The heading (cd) and the height above home (m) at arming.
    int32_t initial_armed_bearing = 0;
    float arming_altitude_m = 0.0f;
    // Stick arming's count of 10 Hz passes, and when the landed vehicle became idle.
    int16_t arming_counter = 0;
    uint32_t auto_disarm_begin_ms = 0;
    float baro_climbrate = 0.0f;

    // The detectors' counts of passes: land, crash, thrust loss and parachute control loss.
    uint32_t land_detector_count = 0;
    uint16_t crash_counter = 0;
    uint16_t thrust_loss_counter = 0;
    uint16_t parachute_control_loss_count = 0;
    // The barometer altitude (cm) when the parachute's control-loss count began.
    int32_t parachute_baro_alt_start = 0;
    uint32_t last_yaw_warn_ms = 0;
    // The ground effect the estimator is told to expect on the barometer.
    struct {
        bool takeoff_expected;
        bool touchdown_expected;
        uint32_t takeoff_time_ms;
        float takeoff_alt_cm;
    } gndeffect_state{};

    // The task table.
    static constexpr uint8_t NUM_TASKS = 52;
    static const NV_Scheduler::Task scheduler_tasks[NUM_TASKS];

    // Log set-up, and the records every new log starts with.
    void log_init();
    void Log_Write_Vehicle_Startup_Messages();

    // --- Failsafes and health checks --------------------------------------------------
    // The lock-up watchdog, on the timer thread every 1000 us.
    static void failsafe_check_static();
    void failsafe_check();
    void failsafe_enable();
    void failsafe_disable();
    // Each run by the task table or by the failsafe it follows.
    void failsafe_radio_on_event();
    void failsafe_radio_off_event();
    void failsafe_gcs_check();
    void failsafe_gcs_on_event();
    void failsafe_gcs_off_event();
    void handle_battery_failsafe(const char *type_str, int8_t action);
    void failsafe_terrain_check();
    void failsafe_terrain_set_status(bool data_ok);
    void failsafe_terrain_on_event();
    bool failsafe_terrain_active() const { return failsafe.terrain; }
    void failsafe_deadreckon_check();
    void ekf_check();
    bool ekf_over_threshold();
    void failsafe_ekf_event();
    void failsafe_ekf_off_event();
    void failsafe_ekf_recheck();
    void check_ekf_reset();
    void check_vibration();
    void gpsglitch_check();
    void fence_check();
    void takeoff_check();
    void lost_vehicle_check();
    // The actions: each tries its first mode, then its fallbacks.
    void do_failsafe_action(FailsafeAction action, ModeReason reason);
    void set_mode_RTL_or_land_with_pause(ModeReason reason);
    void set_mode_SmartRTL_or_RTL(ModeReason reason);
    void set_mode_SmartRTL_or_land_with_pause(ModeReason reason);
    void set_mode_auto_do_land_start_or_RTL(ModeReason reason);
    void set_mode_brake_or_land_with_pause(ModeReason reason);
    bool should_disarm_on_failsafe();
    void announce_failsafe(const char *type, const char *action_undertaken = nullptr);
    // The battery failsafe's action ranks with disarm or land.
    bool battery_failsafe_lands() const;

    EkfCheckState ekf_check_state{0, false, false, 0, 0, false, 0, -1};
    VibrationCheckState vibration_check{};
    DeadReckoningState dead_reckoning{};
    TerrainFailureState failsafe_terrain{};
    LockupWatchdogState failsafe_watchdog{};
    uint8_t lost_vehicle_counter = 0;
    uint32_t takeoff_check_warning_ms = 0;

    // A failsafe's landing: Land with its height held for the first moments.
    void set_mode_land_with_pause(ModeReason reason);
    // Landing in Land while holding position.
    bool landing_with_GPS() const;

    // Whether the current mode leaves the throttle to the pilot.
    bool mode_has_manual_throttle() const { return flightmode->has_manual_throttle(); }

protected:
    float notch_throttle() const override;
    bool motors_shut_down() const override;

private:
    void allocate_motors();
    void set_frame_defaults();
    void startup_INS_ground();
    void init_rc_out();
    void convert_rc_options();
    // Values stored by older firmware into today's parameters, after loading.
    void convert_parameters();
};

extern Raviri raviri;

// The program's entry on the board: hands the vehicle to the board layer.
void raviri_main();
