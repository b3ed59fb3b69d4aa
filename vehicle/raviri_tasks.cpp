// The vehicle's main-loop task table and the task bodies of the vehicle object itself.
#include <math.h>

#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "io/rc_channel/rc_channels.h"
#include "vehicle/raviri.h"

namespace {

// The RC switch function that gates the motors.
constexpr uint16_t AUX_MOTOR_INTERLOCK = 32;

// Home further than this above or below the estimator's origin is refused, m.
constexpr float HOME_MAX_ALT_DIFFERENCE_M = 50000.0f;
// The super-simple bearing follows home from this distance, cm, and by this step, cd.
constexpr uint32_t SUPER_SIMPLE_RADIUS_CM = 1000;
// In centidegrees, so 500 is 5 degrees; a smaller change of the bearing to home leaves the stored
// sine and cosine alone.
constexpr int32_t SUPER_SIMPLE_BEARING_STEP_CD = 500;
// The motors stay off this long after arming, ms.
constexpr uint32_t ARMING_DELAY_MS = 2000;
// Hover throttle learning: its gain and the steady flight it learns in.
constexpr float HOVER_LEARN_GAIN = 0.01f;
constexpr float HOVER_MAX_CLIMB_CMS = 60.0f;
// Also centidegrees: 5 degrees, tested separately for roll and for pitch.
constexpr float HOVER_MAX_LEAN_CD = 500.0f;

}  // namespace

// A row of the table whose name is not the method's (a fast task's ends in "*").
#define TASK(classname, object, func, name, rate_hz, max_us, priority)                                             \
    NV_Scheduler::Task{Functor::bind<classname, &classname::func>(object), name, rate_hz, max_us, priority}
// The stringised name and the "*" literal are joined by the preprocessor, so
// FAST_TASK(read_inertia) gives the row name "read_inertia*". Rate, time budget and priority are
// all zero for such a row.
#define FAST_TASK(func) TASK(Raviri, &raviri, func, #func "*", 0, 0, 0)
#define VEHICLE_TASK(func, rate_hz, max_us, priority) SCHED_TASK_CLASS(Raviri, &raviri, func, rate_hz, max_us, priority)

// The fast rows come first and their order is the data path: the IMU is sampled, the rate
// controller runs and the motors are written before the estimator, position and flight-mode work,
// so targets made by update_flight_mode reach the motors on the next pass. Below them the priority
// numbers rise from row to row; keep a new row in that order and raise NUM_TASKS with it, as
// surplus initialisers do not compile.
const NV_Scheduler::Task Raviri::scheduler_tasks[NUM_TASKS] = {
    TASK(NV_InertialSensor, &raviri.ins, update, "update*", 0, 0, 0),
    FAST_TASK(run_rate_controller),
    FAST_TASK(motors_output),
    FAST_TASK(read_AHRS),
    FAST_TASK(read_inertia),
    FAST_TASK(check_ekf_reset),
    FAST_TASK(update_flight_mode),
    FAST_TASK(update_home_from_EKF),
    FAST_TASK(update_land_and_crash_detectors),
    FAST_TASK(update_rangefinder_terrain_offset),
    FAST_TASK(Log_Video_Stabilisation),
    VEHICLE_TASK(rc_loop, 250, 130, 3),
    VEHICLE_TASK(throttle_loop, 50, 75, 6),
    VEHICLE_TASK(fence_check, 25, 100, 7),
    TASK(NV_GPS, &raviri.gps, update, "update", 50, 200, 9),
    TASK(NV_OpticalFlow, &raviri.optflow, update, "update", 200, 160, 12),
    VEHICLE_TASK(update_batt_compass, 10, 120, 15),
    TASK(Raviri, &raviri, rc_read_aux_all, "read_aux_all", 10, 50, 18),
    VEHICLE_TASK(arm_motors_check, 10, 50, 21),
    VEHICLE_TASK(auto_disarm_check, 10, 50, 27),
    VEHICLE_TASK(auto_trim, 10, 75, 30),
    VEHICLE_TASK(read_rangefinder, 20, 100, 33),
    VEHICLE_TASK(update_altitude, 10, 100, 42),
    VEHICLE_TASK(run_nav_updates, 50, 100, 45),
    VEHICLE_TASK(update_throttle_hover, 100, 90, 48),
    TASK(Raviri, &raviri, smart_rtl_save_position, "save_position", 3, 100, 51),
    VEHICLE_TASK(three_hz_loop, 3, 75, 57),
    TASK(NV_ServoRelayEvents, &raviri.ServoRelayEvents, update_events, "update_events", 50, 75, 60),
    TASK(NV_Baro, &raviri.barometer, accumulate, "accumulate", 50, 90, 63),
    VEHICLE_TASK(update_precland, 400, 50, 69),
    VEHICLE_TASK(loop_rate_logging, 0, 50, 75),
    VEHICLE_TASK(one_hz_loop, 1, 100, 81),
    VEHICLE_TASK(ekf_check, 10, 75, 84),
    VEHICLE_TASK(check_vibration, 10, 50, 87),
    VEHICLE_TASK(gpsglitch_check, 10, 50, 90),
    VEHICLE_TASK(takeoff_check, 50, 50, 91),
    VEHICLE_TASK(landinggear_update, 10, 75, 93),
    VEHICLE_TASK(standby_update, 100, 75, 96),
    VEHICLE_TASK(lost_vehicle_check, 10, 50, 99),
    TASK(GCS, &raviri._gcs, update_receive, "update_receive", 400, 180, 102),
    TASK(GCS, &raviri._gcs, update_send, "update_send", 400, 550, 105),
    TASK(NV_Camera, &raviri.camera, update, "update", 50, 75, 111),
    VEHICLE_TASK(ten_hz_logging_loop, 10, 350, 114),
    VEHICLE_TASK(twentyfive_hz_logging, 25, 110, 117),
    TASK(NV_Logger, &raviri.logger, periodic_tasks, "periodic_tasks", 400, 300, 120),
    TASK(NV_InertialSensor, &raviri.ins, periodic, "periodic", 400, 50, 123),
    TASK(NV_Scheduler, &raviri.scheduler, update_logging, "update_logging", 0.1f, 75, 126),
    TASK(NV_RPM, &raviri.rpm_sensor, update, "update", 40, 200, 129),
    TASK(NV_TempCalibration, &raviri.g2.temp_calibration, update, "update", 10, 100, 135),
    VEHICLE_TASK(terrain_update, 10, 100, 144),
    TASK(NV_Button, &raviri.button, update, "update", 5, 100, 168),
    TASK(NV_Stats, &raviri.g2.stats, update, "update", 1, 100, 171),
};

// The radio is read first so that the mode switch is judged on this pass's input, not on the one
// before.
void Raviri::rc_loop()
{
    read_radio();
    rc().read_mode_switch();
}

void Raviri::throttle_loop()
{
    update_throttle_mix();
    update_auto_armed();
    update_ground_effect_detector();
    update_ekf_terrain_height_stable();
}

void Raviri::update_batt_compass()
{
    // The battery is read before the compass because its voltage feeds the per-motor compensation
    // below; throttle and voltage are both handed over before compass.read().
    battery.read();
    if (compass.available()) {
        compass.set_throttle(motors->get_throttle());
        Compass_PerMotor &per_motor = compass.per_motor();
        // A low-pass filter run at 10 Hz: each pass keeps nine tenths of the old value. If the
        // battery drops from 12.0 V to 11.0 V, the compensation sees 11.9 V, then 11.81 V, so a
        // short sag barely moves it.
        per_motor.set_voltage(0.9f * per_motor.get_voltage() + 0.1f * battery.voltage());
        compass.read();
    }
}

void Raviri::loop_rate_logging()
{
    // A mode that reports logging the attitude itself is left out here and in the 10 Hz loop,
    // which keeps the records from being written twice.
    if (should_log(log_bit::ATTITUDE_FAST) && !flightmode->logs_attitude()) {
        Log_Write_Attitude();
        Log_Write_PIDS();
    }
    if (should_log(log_bit::FAST_HARMONIC_NOTCH)) {
        ins.write_notch_log_messages();
    }
    if (should_log(log_bit::IMU_FAST)) {
        ins.Write_IMU();
    }
}

void Raviri::ten_hz_logging_loop()
{
    // With the fast attitude bit the loop-rate task writes the attitude, the PIDs and the
    // estimator; here they go at 10 Hz (the estimator at 25 Hz) without it.
    const bool attitude_fast = should_log(log_bit::ATTITUDE_FAST);
    if (!attitude_fast && !flightmode->logs_attitude()) {
        // The medium-rate bit gates just the attitude record; the PIDs below are written whether
        // or not it is set.
        if (should_log(log_bit::ATTITUDE_MED)) {
            Log_Write_Attitude();
        }
        Log_Write_PIDS();
    }
    if (!attitude_fast) {
        Log_Write_EKF_POS();
    }
    if (should_log(log_bit::MOTBATT)) {
        motors->Log_Write();
    }
    if (should_log(log_bit::RCIN)) {
        logger.Write_RCIN();
        if (rssi.enabled()) {
            logger.Write_RSSI();
        }
    }
    if (should_log(log_bit::RCOUT)) {
        logger.Write_RCOUT();
    }
    // The position controller is logged when the mode needs GPS or when it does not leave the
    // throttle to the pilot; in a manual-throttle mode without GPS there is nothing of it worth
    // recording.
    if (should_log(log_bit::NTUN) && (flightmode->requires_GPS() || !mode_has_manual_throttle())) {
        pos_control->write_log();
    }
    if (should_log(log_bit::IMU | log_bit::IMU_FAST | log_bit::IMU_RAW)) {
        ins.Write_Vibration();
    }
    if (should_log(log_bit::CTUN)) {
        attitude_control->control_monitor_log();
    }
}

void Raviri::twentyfive_hz_logging()
{
    if (should_log(log_bit::ATTITUDE_FAST)) {
        Log_Write_EKF_POS();
    }
    // With the fast IMU bit set, loop_rate_logging() already writes these samples, so the 25 Hz
    // copy is dropped.
    if (should_log(log_bit::IMU) && !should_log(log_bit::IMU_FAST)) {
        ins.Write_IMU();
    }
}

void Raviri::three_hz_loop()
{
    failsafe_gcs_check();
    failsafe_terrain_check();
    failsafe_deadreckon_check();
    tuning();
    low_alt_avoidance();
}

void Raviri::one_hz_loop()
{
    Log_Write_Data(LogDataID::VEHICLE_STATE, ap.value);
    // Frame, throttle range and interlock use are refreshed from the parameters and the channel
    // options just while disarmed, so an edit made in flight does not change the motor set-up from
    // here; it takes hold within about a second of disarming.
    if (!motors->armed()) {
        update_using_interlock();
        motors->set_frame_class_and_type(NV_Motors::motor_frame_class(g2.frame_class.get()),
                                         NV_Motors::motor_frame_type(g.frame_type.get()));
        motors->update_throttle_range();
    }
    SRV_Channels::enable_aux_servos();
    terrain_logging();
    NV_Notify::flags.in_flight = !ap.land_complete;
    // The filters are given the loop rate again each second, so their notch sample rate follows
    // the scheduler's.
    const float loop_rate = float(scheduler.get_loop_rate_hz());
    attitude_control->set_notch_sample_rate(loop_rate);
    pos_control->get_accel_z_pid().set_notch_sample_rate(loop_rate);
}

void Raviri::read_AHRS()
{
    ahrs.update(true);
}

void Raviri::update_altitude()
{
    read_barometer();
    if (should_log(log_bit::CTUN)) {
        Log_Write_Control_Tuning();
        // loop_rate_logging() writes the notch messages when the fast notch bit is set; this is
        // the 10 Hz fallback for when it is clear.
        if (!should_log(log_bit::FAST_HARMONIC_NOTCH)) {
            ins.write_notch_log_messages();
        }
    }
}

void Raviri::run_nav_updates()
{
    update_super_simple_bearing(false);
}

void Raviri::update_throttle_hover()
{
    // Learning needs the controller to be holding a hover: on the ground, in standby, in drift or
    // with a manual throttle, the output says nothing about the throttle that carries the weight.
    if (!motors->armed() || ap.land_complete || standby_active || mode_has_manual_throttle() ||
        flightmode == &mode_drift) {
        return;
    }
    // A commanded climb or descent, however small, stops the learning, as the throttle then
    // includes the effort to change height.
    if (!is_zero(pos_control->get_vel_desired_cms().z)) {
        return;
    }
    const float throttle = constrain_float(motors->get_throttle(), 0.0f, 1.0f);
    const float climb_rate = inertial_nav.get_velocity_z_up_cms();
    // Roll is measured from the roll trim but pitch from level. With a trim of 300 cd, a roll of
    // 700 cd is 400 off and passes, while a pitch of 700 cd blocks the update. The limits
    // themselves are excluded.
    if (throttle > 0.0f && fabsf(climb_rate) < HOVER_MAX_CLIMB_CMS &&
        fabsf(ahrs.roll_sensor() - attitude_control->get_roll_trim_cd()) < HOVER_MAX_LEAN_CD &&
        labs(ahrs.pitch_sensor()) < HOVER_MAX_LEAN_CD) {
        motors->update_throttle_hover(HOVER_LEARN_GAIN);
    }
}

// The three controllers get the measured duration of the last loop before the rate controller
// runs, so its integration and derivatives use real time and not the nominal period.
void Raviri::run_rate_controller()
{
    const float last_loop_time_s = scheduler.get_last_loop_time_s();
    motors->set_dt(last_loop_time_s);
    attitude_control->set_dt(last_loop_time_s);
    pos_control->set_dt(last_loop_time_s);
    attitude_control->rate_controller_run();
}

// Updates current_loc in stages: without a location it stays as it was, and without a good
// vertical position the latitude and longitude move on while the old altitude is kept.
void Raviri::read_inertia()
{
    inertial_nav.update(vibration_check.high_vibes);
    Location loc;
    if (!ahrs.get_location(loc)) {
        return;
    }
    current_loc.lat = loc.lat;
    current_loc.lng = loc.lng;
    nav_filter_status status;
    ahrs.get_filter_status(status);
    if (!status.flags.vert_pos_ok) {
        return;
    }
    // The height above the origin, then above home; the same number while home is not set.
    const int32_t alt_above_origin_cm = int32_t(inertial_nav.get_position_z_up_cm());
    current_loc.set_alt_cm(alt_above_origin_cm, Location::AltFrame::ABOVE_ORIGIN);
    // The altitude is stored above the origin first because change_alt_frame() converts from the
    // frame held in current_loc. If the conversion fails, the origin height is stored as the
    // height above home.
    if (!ahrs.home_is_set() || !current_loc.change_alt_frame(Location::AltFrame::ABOVE_HOME)) {
        current_loc.set_alt_cm(alt_above_origin_cm, Location::AltFrame::ABOVE_HOME);
    }
}

void Raviri::motors_output()
{
    // Disarming ends the delay at once. While armed it ends after more than 2000 ms: at exactly
    // 2000 the motors are still held off, at 2001 the flag clears and the interlock below can
    // engage in the same pass.
    if (ap.arming_delay_active &&
        (!motors->armed() || NV_HAL::millis() - arm_time_ms > ARMING_DELAY_MS)) {
        ap.arming_delay_active = false;
    }
    SRV_Channels::calc_pwm();
    // Outputs are corked here and released by push() at the end, so the servo and motor values of
    // one pass go out together. A return added between the two would leave them held.
    SRV_Channels::cork();
    SRV_Channels::output_ch_all();
    const bool interlock = motors->armed() && !ap.arming_delay_active &&
                           (!ap.using_interlock || ap.interlock_switch_on) && !SRV_Channels::get_emergency_stop();
    // Acting on a change alone gives one log event per transition and not one per loop.
    if (motors->get_interlock() != interlock) {
        motors->set_interlock(interlock);
        const LogEvent event = interlock ? LogEvent::MOTORS_INTERLOCK_ENABLED : LogEvent::MOTORS_INTERLOCK_DISABLED;
        logger.Write_Event(uint8_t(event));
    }
    // A motor test takes precedence over the compass-motor calibration, and either one replaces
    // the flight mode's output, so just one source drives the motors in a pass.
    if (ap.motor_test) {
        motor_test.output();
    } else if (ap.compassmot_running) {
        compassmot.update();
    } else {
        flightmode->output_to_motors();
    }
    SRV_Channels::push();
}

// Runs in every fast pass until home is set, so home appears as soon as the estimator has a
// location and an origin. The armed case must not take the present height as home's.
void Raviri::update_home_from_EKF()
{
    if (ahrs.home_is_set()) {
        return;
    }
    if (motors->armed()) {
        set_home_to_current_location_inflight();
    } else {
        set_home_to_current_location(false);
    }
}

// False also means that no origin is known, so a caller that needs one has to check for it
// separately, as set_home() does.
bool Raviri::far_from_EKF_origin(const Location &loc) const
{
    Location origin;
    if (!ahrs.get_origin(origin)) {
        return false;
    }
    // The subtraction is done in 64 bits because two 32-bit altitudes of opposite sign could
    // overflow. The result is in cm: 5,000,000 cm is 50,000 m and still accepted.
    const float alt_diff_cm = fabsf(float(int64_t(origin.alt) - int64_t(loc.alt)));
    return alt_diff_cm * 0.01f > HOME_MAX_ALT_DIFFERENCE_M;
}

bool Raviri::set_home(const Location &loc, bool lock)
{
    (void)lock;  // home locks when the reference can hold it locked
    Location origin;
    if (!ahrs.get_origin(origin) || far_from_EKF_origin(loc)) {
        return false;
    }
    return ahrs.set_home(loc);
}

bool Raviri::set_home_to_current_location(bool lock)
{
    Location loc;
    if (!ahrs.get_location(loc) || !set_home(loc, lock)) {
        return false;
    }
    // Smart RTL is told only after the home has been accepted, so a refused location does not
    // reach it.
    g2.smart_rtl.set_home(true);
    return true;
}

bool Raviri::set_home_to_current_location_inflight()
{
    Location loc;
    Location origin;
    if (!ahrs.get_location(loc) || !ahrs.get_origin(origin)) {
        return false;
    }
    // The vehicle may already be high up, so home takes the origin's altitude. With the origin at
    // 100 m and the vehicle at 130 m, home is set at 100 m beneath it.
    loc.alt = origin.alt;
    if (!set_home(loc, false)) {
        return false;
    }
    g2.smart_rtl.set_home(true);
    return true;
}

// In cm: 12.5 m gives 1250. While the position is not good, the last computed distance is
// returned, so callers cannot tell a stale value from a fresh one.
uint32_t Raviri::home_distance()
{
    if (position_ok()) {
        _home_distance = uint32_t(current_loc.get_distance(ahrs.get_home()) * 100.0f);
    }
    return _home_distance;
}

int32_t Raviri::home_bearing()
{
    if (position_ok()) {
        // 5729.578 turns radians into centidegrees and the half rounds to nearest: a quarter turn,
        // 1.5708 rad, gives 9000.
        _home_bearing = int32_t(current_loc.get_bearing(ahrs.get_home()) * 5729.578f + 0.5f);
    }
    return _home_bearing;
}

void Raviri::set_auto_armed(bool b)
{
    if (ap.auto_armed == b) {
        return;
    }
    ap.auto_armed = b;
    if (b) {
        logger.Write_Event(uint8_t(LogEvent::AUTO_ARMED));
    }
}

void Raviri::set_simple_mode(uint8_t mode)
{
    if (simple_mode == mode) {
        return;
    }
    switch (mode) {
    case 0:
        logger.Write_Event(uint8_t(LogEvent::SET_SIMPLE_OFF));
        _gcs.send_text(MAV_SEVERITY_INFO, "SIMPLE mode off");
        break;
    case 1:
        logger.Write_Event(uint8_t(LogEvent::SET_SIMPLE_ON));
        _gcs.send_text(MAV_SEVERITY_INFO, "SIMPLE mode on");
        break;
    case 2:
        // Forced because simple_mode still holds the old value here and the vehicle may be within
        // 10 m of home; the periodic update would return early in both cases.
        update_super_simple_bearing(true);
        logger.Write_Event(uint8_t(LogEvent::SET_SUPERSIMPLE_ON));
        _gcs.send_text(MAV_SEVERITY_INFO, "SUPERSIMPLE mode on");
        break;
    default:
        break;
    }
    simple_mode = mode;
}

void Raviri::set_failsafe_radio(bool b)
{
    if (failsafe.radio == b) {
        return;
    }
    // The flag is stored before the handler runs, so code called from the event sees the new
    // state. The early return above makes each handler run once per change.
    failsafe.radio = b;
    if (b) {
        failsafe_radio_on_event();
    } else {
        failsafe_radio_off_event();
    }
    NV_Notify::flags.radio_failsafe = b;
}

void Raviri::set_failsafe_gcs(bool b)
{
    failsafe.gcs = b;
    NV_Notify::flags.gcs_failsafe = b;
}

void Raviri::update_using_interlock()
{
    RC_Channels *channels = RC_Channels::get_singleton();
    // Having a channel assigned to the function is what counts, not the switch position; with no
    // channel object the interlock counts as unused and motors_output() does not wait for it.
    ap.using_interlock =
        channels != nullptr && channels->find_channel_for_option(RC_Channel::AUX_FUNC(AUX_MOTOR_INTERLOCK)) != nullptr;
}

float Raviri::get_pilot_desired_climb_rate(float throttle_control)
{
    // With the radio lost or not yet seen, the stick value means nothing, so the demand is to hold
    // height.
    if (failsafe.radio || !ap.receiver_seen) {
        return 0.0f;
    }
    // The dead zone is kept within its range in the parameter too, as the list shows it.
    g.throttle_deadzone.set(mode_pilot::climb_dead_zone(g.throttle_deadzone.get()));
    return mode_pilot::climb_rate_from_throttle(throttle_control, get_throttle_mid(), g.throttle_deadzone.get(),
                                                float(g.pilot_speed_up.get()), get_pilot_speed_dn());
}

float Raviri::get_throttle_mid() const
{
    RC_Channels *channels = RC_Channels::get_singleton();
    // The mapped channel number counts from one and the lookup from zero: throttle on channel 3 is
    // index 2. If no channel is found, 500 serves as the middle.
    RC_Channel *throttle = channels != nullptr ? channels->channel(uint8_t(rcmap.throttle() - 1)) : nullptr;
    return throttle != nullptr ? float(throttle->get_control_mid()) : 500.0f;
}

float Raviri::get_pilot_speed_dn() const
{
    // Zero means the descent speed follows the climb speed. With 250 up, a setting of 0 gives 250
    // and one of -150 gives 150, since the sign is dropped.
    if (g2.pilot_speed_dn.get() == 0) {
        return fabsf(float(g.pilot_speed_up.get()));
    }
    return fabsf(float(g2.pilot_speed_dn.get()));
}

float Raviri::get_non_takeoff_throttle() const
{
    return fmaxf(motors->get_throttle_hover() / 2.0f, 0.0f);
}

void Raviri::set_accel_throttle_I_from_pilot_throttle()
{
    const float pilot_throttle = constrain_float(attitude_control->get_throttle_in(), 0.0f, 1.0f);
    // Preloads the integrator with the pilot's offset from hover in thousandths, so that automatic
    // height control starts from the present throttle without a jump: 0.60 against a hover of 0.35
    // gives 250.
    pos_control->get_accel_z_pid().set_integrator((pilot_throttle - motors->get_throttle_hover()) * 1000.0f);
}

void Raviri::rotate_body_frame_to_NE(float &x, float &y) const
{
    // Both results are computed before either argument is overwritten, as each needs the old x and
    // y. At a yaw of 90 degrees, (1, 0) forward becomes (0, 1), due east.
    const float ne_x = x * ahrs.cos_yaw() - y * ahrs.sin_yaw();
    const float ne_y = x * ahrs.sin_yaw() + y * ahrs.cos_yaw();
    x = ne_x;
    y = ne_y;
}

void Raviri::init_simple_bearing()
{
    simple_cos_yaw = ahrs.cos_yaw();
    simple_sin_yaw = ahrs.sin_yaw();
    // Home is taken to lie straight behind the vehicle, so the bearing is the heading turned by
    // half a circle: 9000 gives 27000, and 27000 gives 45000, wrapped to 9000.
    super_simple_last_bearing = wrap_360_cd(ahrs.yaw_sensor() + 18000);
    super_simple_cos_yaw = simple_cos_yaw;
    super_simple_sin_yaw = simple_sin_yaw;
}

void Raviri::update_super_simple_bearing(bool force_update)
{
    if (!force_update) {
        if (simple_mode != 2 || home_distance() < SUPER_SIMPLE_RADIUS_CM) {
            return;
        }
    }
    const int32_t bearing = home_bearing();
    // Applies to a forced update too: it skips the mode and distance tests but not this one.
    if (labs(super_simple_last_bearing - bearing) < SUPER_SIMPLE_BEARING_STEP_CD) {
        return;
    }
    super_simple_last_bearing = bearing;
    // Half a turn is added to get the direction from home out to the vehicle. A bearing of 27000
    // gives 450 degrees, which has the same sine and cosine as 90, so no wrap is needed.
    const float angle_rad = radians(float((super_simple_last_bearing + 18000) / 100));
    super_simple_cos_yaw = cosf(angle_rad);
    super_simple_sin_yaw = sinf(angle_rad);
}
