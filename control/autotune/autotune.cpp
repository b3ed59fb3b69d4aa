/*
 * Runs an in-flight gain tune as a repeating cycle: hold level for long enough, twitch one axis,
 * then judge the response and change a gain. run() sorts pilot flying from tuning,
 * control_attitude() picks the step, and the frame's overrides do the twitch and the gain rules.
 * init_internals() has to succeed first, as it stores the controllers and the motors pointer that
 * the rest dereferences. The step, axis and test type live in members, so a tune broken off by the
 * pilot goes on from levelling in the same test.
 */
#include "control/autotune/autotune.h"

#include <math.h>

#include <initializer_list>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "control/attitude/attitude_control.h"
#include "control/motors/motors_multiraviri.h"
#include "control/position/pos_control.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "io/notify/notify.h"

namespace {

// Pilot input below this is none.
constexpr float INPUT_EPSILON = 1.1920929e-7f;
constexpr uint32_t OVERRIDE_RELEASE_MS = 500;
constexpr uint32_t OVERRIDE_WARNING_MS = 1000;
// Level for this long before a twitch.
constexpr uint32_t LEVEL_TIME_MS = 500;
// The level thresholds double after this; the warning starts after the next and repeats.
constexpr uint32_t LEVEL_RELAX_MS = 2000;
constexpr uint32_t LEVEL_WARNING_MS = 5000;
constexpr float LEVEL_ANGLE_CD = 250.0f;
constexpr float LEVEL_RATE_RP_CDS = 500.0f;
constexpr float LEVEL_RATE_Y_CDS = 750.0f;
constexpr float ABORT_ANGLE_RP_CD = 2000.0f;
constexpr float ABORT_ANGLE_Y_CD = 3000.0f;
// A twitch that leans this far the wrong way, or tilts beyond the maximum, is repeated.
constexpr float REVERSE_ANGLE_CD = 1000.0f;
constexpr float TILT_MAX_DEG = 30.0f;
// Position hold: 0.5 cd of lean per cm off, at most 10 degrees; the heading follows a
// drift beyond 5 m.
constexpr float HOLD_MIN_DISTANCE_CM = 10.0f;
constexpr float HOLD_LEAN_MAX_CD = 1000.0f;
constexpr float HOLD_DISTANCE_LIMIT_CM = 2000.0f;
constexpr float HOLD_YAW_DISTANCE_CM = 500.0f;
constexpr uint32_t GAIN_UPDATE_LEVEL_LIMIT_MS = 500;

float rads_to_cds(float rads)
{
    return degrees(rads) * 100.0f;
}

}  // namespace

SK_AutoTune::SK_AutoTune()
{
    for (TuneType &t : tune_sequence) {
        t = TUNE_COMPLETE;
    }
}

const char *SK_AutoTune::axis_string(AxisType test_axis)
{
    switch (test_axis) {
    case ROLL: return "Roll";
    case PITCH: return "Pitch";
    case YAW: return "Yaw(E)";
    case YAW_D: return "Yaw(D)";
    }
    return "";
}

const char *SK_AutoTune::type_string(TuneType type)
{
    switch (type) {
    case RATE_D_UP: return "Rate D Up";
    case RATE_D_DOWN: return "Rate D Down";
    case RATE_P_UP: return "Rate P Up";
    case RATE_FF_UP: return "Rate FF Up";
    case ANGLE_P_UP: return "Angle P Up";
    case ANGLE_P_DOWN: return "Angle P Down";
    case FIND_MAX_GAINS: return "Find Max Gains";
    case CHECK_TUNE_RESPONSE: return "Check Tune Frequency Response";
    case TUNE_COMPLETE: return "Tune Complete";
    }
    return "";
}

void SK_AutoTune::flow_of_control_error()
{
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
}

// Stores the pointers before anything can fail, because the steps below already use them, and
// gives false when the motors are missing or disarmed. A tune under way resumes at levelling
// without a new backup; a finished one flies the tuned gains; otherwise the present gains are
// backed up and a new tune begins. The singleton is cast without a test of its type, so the
// vehicle's motors must be of the multirotor class.
bool SK_AutoTune::init_internals(bool use_poshold, SK_AttitudeControl *attitude, SK_PosControl *position,
                                 NV_AHRS_View *view, NV_InertialNav *inav)
{
    position_hold_enabled = use_poshold;
    attitude_control = attitude;
    pos_control = position;
    ahrs_view = view;
    inertial_nav = inav;
    motors = static_cast<NV_MotorsMultiraviri *>(NV_Motors::get_singleton());
    if (motors == nullptr || !motors->armed()) {
        return false;
    }
    init_position_controller();
    const uint32_t now_ms = NV_HAL::millis();
    switch (mode) {
    case TUNING:
        reset_vehicle_test_variables();
        step = LEVELLING;
        step_start_ms = level_start_ms = now_ms;
        load_gains(GAINS_INTRA_TEST);
        NV::log_event(EVENT_RESTART);
        update_gcs(MSG_STARTED);
        break;
    case SUCCESS:
        load_gains(GAINS_TUNED);
        update_gcs(MSG_TESTING);
        NV::log_event(EVENT_PILOT_TESTING);
        break;
    case NOT_STARTED:
    case FAILED:
        backup_gains_and_initialise();
        mode = TUNING;
        update_gcs(MSG_STARTED);
        break;
    }
    hold_position_valid = false;
    return true;
}

void SK_AutoTune::init_position_controller()
{
    init_z_limits();
    pos_control->init_z_controller();
}

// Leaves mode and axes_completed alone, so the next init_internals() can resume the tune or fly
// its result.
void SK_AutoTune::stop()
{
    load_gains(GAINS_BACKUP);
    attitude_control->use_sqrt_controller(true);
    update_gcs(MSG_STOPPED);
    NV::log_event(EVENT_OFF);
}

bool SK_AutoTune::position_ok()
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr || !ahrs->have_inertial_nav()) {
        return false;
    }
    const nav_filter_status status = inertial_nav->get_filter_status();
    return status.flags.horiz_pos_abs_ok && !status.flags.const_pos_mode;
}

void SK_AutoTune::update_gcs(uint8_t message_id) const
{
    switch (message_id) {
    case MSG_STARTED:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "AutoTune: Started");
        break;
    case MSG_STOPPED:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "AutoTune: Stopped");
        break;
    case MSG_SUCCESS:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: Success");
        break;
    case MSG_FAILED:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: Failed");
        break;
    case MSG_SAVED_GAINS:
        // Bits follow the axis numbers: 3 gives Roll and Pitch. It has to be sent before reset()
        // clears the bits.
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: Saved gains for %s%s%s%s",
                              (axes_completed & 1U) != 0 ? "Roll " : "", (axes_completed & 2U) != 0 ? "Pitch " : "",
                              (axes_completed & 4U) != 0 ? "Yaw(E)" : "", (axes_completed & 8U) != 0 ? "Yaw(D)" : "");
        break;
    case MSG_TESTING:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: Pilot Testing");
        break;
    default:
        break;
    }
}

void SK_AutoTune::load_gains(GainType gain_type)
{
    switch (gain_type) {
    case GAINS_BACKUP: load_orig_gains(); break;
    case GAINS_TEST: load_test_gains(); break;
    case GAINS_INTRA_TEST: load_intra_test_gains(); break;
    case GAINS_TUNED: load_tuned_gains(); break;
    }
}

// Moves one place along the sequence, or refills it and goes back to its start. TUNE_COMPLETE is
// what stops the index, so set_tune_sequence() must put it within the six entries; a call at the
// marker gives the marker again.
void SK_AutoTune::next_tune_type(TuneType &curr_tune_type, bool reset)
{
    if (reset) {
        set_tune_sequence();
        sequence_index = 0;
    } else if (curr_tune_type != TUNE_COMPLETE) {
        sequence_index++;
    }
    curr_tune_type = tune_sequence[sequence_index];
}

// Takes the lowest-numbered enabled axis, clears earlier results and starts at levelling with a
// full rate step. The present heading becomes the one to hold, so that levelling starts without a
// turn.
void SK_AutoTune::backup_gains_and_initialise()
{
    for (const AxisType a : {ROLL, PITCH, YAW, YAW_D}) {
        if (axis_enabled(a)) {
            axis = a;
            break;
        }
    }
    axes_completed = 0;
    reset_update_gain_variables();
    next_tune_type(tune_type, true);
    twitch_positive = false;
    step = LEVELLING;
    rate_step_scale = 1.0f;
    step_start_ms = level_start_ms = NV_HAL::millis();
    hold_yaw_cd = float(ahrs_view->yaw_sensor());
}

// Order matters here: vertical limits first, then the pilot's sticks, then the attitude by pilot
// or by tuner, and the altitude controller last. Without armed motors and interlock it idles them,
// relaxes the altitude controller and returns, leaving the tune's state as it was.
void SK_AutoTune::run()
{
    init_z_limits();
    if (!motors->armed() || !motors->get_interlock()) {
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::GROUND_IDLE);
        attitude_control->set_throttle_out(0.0f, true, 0.0f);
        pos_control->relax_z_controller(0.0f);
        return;
    }
    float roll_cd;
    float pitch_cd;
    float yaw_rate_cds;
    get_pilot_desired_rp_yrate_cd(roll_cd, pitch_cd, yaw_rate_cds);
    const float climb_rate_cms = get_pilot_desired_climb_rate_cms();
    const bool zero_rp_input = fabsf(roll_cd) < INPUT_EPSILON && fabsf(pitch_cd) < INPUT_EPSILON;
    const uint32_t now_ms = NV_HAL::millis();
    if (mode != SUCCESS) {
        update_pilot_override(zero_rp_input, !zero_rp_input || !is_zero(yaw_rate_cds) || !is_zero(climb_rate_cms),
                              now_ms);
    }
    if (pilot_override && now_ms - override_warning_ms > OVERRIDE_WARNING_MS) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "AutoTune: pilot overrides active");
        override_warning_ms = now_ms;
    }
    if (zero_rp_input) {
        get_poshold_attitude(roll_cd, pitch_cd, hold_yaw_cd);
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    if (pilot_override || mode != TUNING) {
        attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(roll_cd, pitch_cd, yaw_rate_cds);
    } else {
        control_attitude();
        do_gcs_announcements();
    }
    pos_control->set_pos_target_z_from_climb_rate_cm(climb_rate_cms);
    pos_control->update_z_controller();
}

// Swaps the gains once, on the first pass with input, and from then on just renews the time. The
// 500 ms count from the last input, so a brief touch starts them again. On release the step goes
// back to levelling: the interrupted twitch gives no result, and level_step() replaces the backup
// gains.
void SK_AutoTune::update_pilot_override(bool zero_rp_input, bool any_input, uint32_t now_ms)
{
    if (any_input) {
        if (!pilot_override) {
            pilot_override = true;
            load_gains(GAINS_BACKUP);
            attitude_control->use_sqrt_controller(true);
        }
        override_time_ms = now_ms;
        // Yaw and climb keep the hold position; a lean moves the vehicle away from it.
        if (!zero_rp_input) {
            hold_position_valid = false;
        }
    } else if (pilot_override && now_ms - override_time_ms > OVERRIDE_RELEASE_MS) {
        pilot_override = false;
        step = LEVELLING;
        step_start_ms = level_start_ms = now_ms;
        hold_yaw_cd = float(ahrs_view->yaw_sensor());
    }
}

// Leans against the horizontal drift in proportion to its distance, turned from north and east
// into the body's pitch and roll. At 4 m north of the hold position and facing north, the lean is
// 400 * 1000 / 2000 = 200 cd, all of it nose-up pitch, which moves the vehicle back south. yaw_cd
// is read as well as written, and it keeps its value on every early return.
void SK_AutoTune::get_poshold_attitude(float &roll_cd, float &pitch_cd, float &yaw_cd)
{
    roll_cd = pitch_cd = 0.0f;
    if (!position_hold_enabled || !position_ok()) {
        return;
    }
    if (!hold_position_valid) {
        hold_position = inertial_nav->get_position_neu_cm();
        hold_position_valid = true;
    }
    Vector3f error = inertial_nav->get_position_neu_cm() - hold_position;
    error.z = 0.0f;
    const float distance_cm = error.length();
    // Besides ignoring small drifts, this keeps the division by distance_cm below away from zero.
    if (distance_cm < HOLD_MIN_DISTANCE_CM) {
        return;
    }
    const float lean_cd =
        constrain_float(distance_cm * HOLD_LEAN_MAX_CD / HOLD_DISTANCE_LIMIT_CM, 0.0f, HOLD_LEAN_MAX_CD);
    const Vector3f lean = error * (lean_cd / distance_cm);
    const float yaw = ahrs_view->get_yaw();
    pitch_cd = lean.x * cosf(yaw) + lean.y * sinf(yaw);
    roll_cd = lean.x * sinf(yaw) - lean.y * cosf(yaw);
    if (distance_cm < HOLD_YAW_DISTANCE_CM) {
        return;
    }
    // Heading along the drift puts a roll twitch across it; a pitch twitch needs a further quarter
    // turn.
    float target_yaw_cd = degrees(atan2f(error.y, error.x)) * 100.0f;
    if (axis == PITCH) {
        target_yaw_cd += 9000.0f;
    }
    // The opposite heading serves as well: from 20000 cd a target of 1000 cd becomes 19000 cd. The
    // 500 cd over a quarter turn keep the choice from flipping back and forth near 90 degrees.
    if (fabsf(yaw_cd - target_yaw_cd) > 9500.0f) {
        target_yaw_cd += 18000.0f;
    }
    yaw_cd = target_yaw_cd;
}

// Angles and rates compare by magnitude: a fast spin either way is not level.
bool SK_AutoTune::currently_level()
{
    const uint32_t now_ms = NV_HAL::millis();
    const uint32_t levelling_ms = now_ms - level_start_ms;
    // Counts from level_start_ms, which losing level doesn't restart, so a wobble that restarts
    // the 500 ms doesn't put off the relaxed limits.
    const float m = levelling_ms > LEVEL_RELAX_MS ? 2.0f : 1.0f;
    if (levelling_ms > LEVEL_WARNING_MS && now_ms - level_warning_ms > LEVEL_WARNING_MS) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "AutoTune: failing to level, please tune manually");
        level_warning_ms = now_ms;
    }
    // Roll and pitch compare with the hold lean, as holding position may need one. Yaw is wrapped:
    // a heading of 35950 cd against 50 cd is 100 cd off, not 35900.
    if (fabsf(float(ahrs_view->roll_sensor()) - hold_roll_cd) > LEVEL_ANGLE_CD * m ||
        fabsf(float(ahrs_view->pitch_sensor()) - hold_pitch_cd) > LEVEL_ANGLE_CD * m ||
        fabsf(wrap_180_cd(float(ahrs_view->yaw_sensor()) - hold_yaw_cd)) > LEVEL_ANGLE_CD * m) {
        return false;
    }
    const Vector3f &gyro = ahrs_view->get_gyro();
    return fabsf(rads_to_cds(gyro.x)) <= LEVEL_RATE_RP_CDS * m && fabsf(rads_to_cds(gyro.y)) <= LEVEL_RATE_RP_CDS * m &&
           fabsf(rads_to_cds(gyro.z)) <= LEVEL_RATE_Y_CDS * m;
}

void SK_AutoTune::control_attitude()
{
    lean_angle = 0.0f;
    rotation_rate = 0.0f;
    const uint32_t now_ms = NV_HAL::millis();
    switch (step) {
    case LEVELLING:
        level_step(now_ms);
        break;
    case TWITCH_TEST: {
        load_gains(GAINS_TEST);
        test_run(axis, twitch_positive ? 1.0f : -1.0f);
        // Both checks come after test_run() so that they overrule a GAIN_UPDATE it may have set: a
        // twitch that went wrong is flown again and moves no gain.
        if (lean_angle <= -REVERSE_ANGLE_CD) {
            step = LEVELLING;
        }
        // The product of the cosines is the cosine of the whole tilt, so 20 degrees of roll with
        // 25 of pitch make about 31.6 and end the twitch. Rounding could push the product past 1,
        // where acosf() gives NaN and the comparison would be false; hence the limits.
        if (degrees(acosf(constrain_float(ahrs_view->cos_roll() * ahrs_view->cos_pitch(), -1.0f, 1.0f))) >
            TILT_MAX_DEG) {
            step = LEVELLING;
        }
        Log_AutoTuneDetails();
        ahrs_view->Write_Rate(pos_control->rate_log());
        log_pids();
        break;
    }
    case GAIN_UPDATE:
        gain_update_step(now_ms);
        break;
    }
}

// Holds the attitude and waits for 500 ms of unbroken level, as each pass that isn't level
// restarts step_start_ms. The starting rate and angle are taken anew on each pass, so the twitch
// measures from the pass that released it.
void SK_AutoTune::level_step(uint32_t now_ms)
{
    attitude_control->use_sqrt_controller(true);
    get_poshold_attitude(hold_roll_cd, hold_pitch_cd, hold_yaw_cd);
    attitude_control->input_euler_angle_roll_pitch_yaw(hold_roll_cd, hold_pitch_cd, hold_yaw_cd, true);
    if (!currently_level()) {
        step_start_ms = now_ms;
    }
    if (now_ms - step_start_ms > LEVEL_TIME_MS) {
        step = TWITCH_TEST;
        step_start_ms = now_ms;
        step_time_limit_ms = get_testing_step_timeout_ms();
        first_twitch_iteration = true;
        meas_rate_low = meas_rate_peak = meas_angle_low = meas_angle_peak = 0.0f;
        accel_peak_rate = 0.0f;
        rate_filter.reset(0.0f);
        load_gains(GAINS_TEST);
    } else {
        load_gains(GAINS_INTRA_TEST);
    }
    const Vector3f &gyro = ahrs_view->get_gyro();
    switch (axis) {
    case ROLL:
        abort_angle_cd = ABORT_ANGLE_RP_CD;
        start_rate = rads_to_cds(gyro.x);
        start_angle = float(ahrs_view->roll_sensor());
        break;
    case PITCH:
        abort_angle_cd = ABORT_ANGLE_RP_CD;
        start_rate = rads_to_cds(gyro.y);
        start_angle = float(ahrs_view->pitch_sensor());
        break;
    case YAW:
    case YAW_D:
        abort_angle_cd = ABORT_ANGLE_Y_CD;
        start_rate = rads_to_cds(gyro.z);
        start_angle = float(ahrs_view->yaw_sensor());
        break;
    }
    // Last: it starts from the values above.
    test_init();
}

// Judges the finished twitch and sets up the next. Logging and announcing come first so that they
// show the gains just flown, before the rule changes them.
void SK_AutoTune::gain_update_step(uint32_t now_ms)
{
    attitude_control->use_sqrt_controller(true);
    Log_AutoTune();
    do_post_test_gcs_announcements();
    switch (tune_type) {
    case RATE_D_UP: updating_rate_d_up_all(axis); break;
    case RATE_D_DOWN: updating_rate_d_down_all(axis); break;
    case RATE_P_UP: updating_rate_p_up_all(axis); break;
    case RATE_FF_UP: updating_rate_ff_up_all(axis); break;
    case ANGLE_P_UP: updating_angle_p_up_all(axis); break;
    case ANGLE_P_DOWN: updating_angle_p_down_all(axis); break;
    case FIND_MAX_GAINS: updating_max_gains_all(axis); break;
    case CHECK_TUNE_RESPONSE: success_count = SUCCESS_COUNT; break;
    case TUNE_COMPLETE: break;
    }
    // set_gains_post_tune() must see the test that just ended, so it precedes next_tune_type().
    // The report and the completed bit likewise come before next_enabled_axis() changes axis.
    if (success_count >= SUCCESS_COUNT) {
        rate_step_scale = 1.0f;
        success_count = 0;
        set_gains_post_tune(axis);
        next_tune_type(tune_type, false);
        if (tune_type == TUNE_COMPLETE) {
            next_tune_type(tune_type, true);
            report_final_gains(axis);
            axes_completed |= uint8_t(1U << axis);
            NV_Notify::events.autotune_step = 1;
            if (next_enabled_axis()) {
                reset_update_gain_variables();
            } else {
                mode = SUCCESS;
                update_gcs(MSG_SUCCESS);
                NV::log_event(EVENT_SUCCESS);
            }
        }
    }
    twitch_positive = twitch_reverse_direction();
    if (axis == YAW || axis == YAW_D) {
        attitude_control->input_euler_angle_roll_pitch_yaw(0.0f, 0.0f, float(ahrs_view->yaw_sensor()), false);
    }
    // This also runs after the last axis: the tuned gains load only when init_internals() is next
    // called.
    load_gains(GAINS_INTRA_TEST);
    step = LEVELLING;
    step_start_ms = level_start_ms = now_ms;
    step_time_limit_ms = GAIN_UPDATE_LEVEL_LIMIT_MS;
}

// Searches upwards from the current axis; with roll and yaw D enabled, roll is followed straight
// by YAW_D. Without a result axis stays as it was.
bool SK_AutoTune::next_enabled_axis()
{
    for (uint8_t a = uint8_t(axis + 1); a <= YAW_D; a++) {
        if (axis_enabled(AxisType(a))) {
            axis = AxisType(a);
            return true;
        }
    }
    return false;
}
