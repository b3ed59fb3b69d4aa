/*
 * Tunes a multirotor's rate and angle gains from the peak and bounce back of a twitch.
 * twitch_test_init() sets the targets, twitch_test_run() flies and measures the twitch, and once
 * the step turns to GAIN_UPDATE a rule moves one or two of the tune_ values. Those values reach
 * the controllers only through the load methods and storage only through save_tuning_gains(). The
 * orig_ values are the way back, so backup_gains_and_initialise() must run before a load. Yaw has
 * two tests on one PID, by error filter and by D.
 */
#include "control/autotune/autotune_multi.h"

#include <math.h>

#include <algorithm>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "control/attitude/attitude_control.h"
#include "control/autotune/autotune_log_structure.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs_view.h"

namespace {

constexpr uint32_t ANNOUNCE_INTERVAL_MS = 2000;
// The twitch targets, cd and cd/s, for roll and pitch and for yaw.
constexpr float TARGET_RATE_RP_CDS = 18000.0f;
constexpr float TARGET_MIN_RATE_RP_CDS = 4500.0f;
constexpr float TARGET_MIN_ANGLE_RP_CD = 1000.0f;
constexpr float TARGET_MAX_ANGLE_RP_CD = 2000.0f;
constexpr float TARGET_RATE_Y_CDS = 9000.0f;
constexpr float TARGET_MIN_RATE_Y_CDS = 1500.0f;
constexpr float TARGET_MIN_ANGLE_Y_CD = 500.0f;
constexpr float TARGET_MAX_ANGLE_Y_CD = 3000.0f;
// The yaw twitch asks for three quarters of the largest step.
constexpr float YAW_STEP_SHARE = 0.75f;
constexpr float YAW_E_FILTER_HZ = 10.0f;
constexpr float RAD_TO_CD = 5729.578f;
// A test ends early at three times the time its peak took to reach three quarters of
// the target.
constexpr float EARLY_PEAK_SHARE = 0.75f;
constexpr float BOUNCE_PEAK_SHARE = 0.5f;
// A peak below 0.8 of the target raises P.
constexpr float D_UP_DOWN_MARGIN = 0.2f;
constexpr float RATE_STEP_SCALE_MIN = 0.5f;
constexpr float RATE_STEP_SHRINK = 0.9f;

// Gain limits and steps (ratios of the gain itself).
constexpr float RP_P_MIN = 0.01f;
constexpr float RP_P_MAX = 2.0f;
constexpr float RATE_D_MAX = 0.2f;
constexpr float GAIN_STEP = 0.05f;
// In Hz, for the yaw error filter, which the YAW tests tune in the place of D.
constexpr float FLTE_MIN = 1.0f;
constexpr float FLTE_MAX = 5.0f;
constexpr float FLTE_START = 2.5f;
constexpr float ANGLE_P_MIN = 0.5f;
constexpr float ANGLE_P_MAX = 40.0f;
constexpr float ANGLE_P_BACKOFF = 0.9f;
constexpr float ACCEL_RP_MIN_CDSS = 4000.0f;
constexpr float ACCEL_Y_MIN_CDSS = 1000.0f;
// I as a share of P: while testing, between tests and for yaw.
constexpr float PI_RATIO_TEST = 0.01f;
constexpr float PI_RATIO_YAW = 0.1f;
constexpr float PI_RATIO_INTRA = 0.1f;

void limit_reached()
{
    NV::log_event(SK_AutoTune::EVENT_REACHED_LIMIT);
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_AutoTune_Multi::var_info[] = {
    // Axes to tune: 1 roll, 2 pitch, 4 yaw by its error filter, 8 yaw by its D gain.
    PARAM_ROW("AXES", 1, SK_AutoTune_Multi, axis_bitmask, 7),
    // The bounce back allowed, as a share of the peak (0.05..0.2 in use).
    PARAM_ROW("AGGR", 2, SK_AutoTune_Multi, aggr, 0.1f),
    // The smallest rate D the tune may leave.
    PARAM_ROW("MIN_D", 3, SK_AutoTune_Multi, min_d, 0.001f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_AutoTune_Multi::SK_AutoTune_Multi()
{
    NV_Param::setup_object_defaults(this, var_info);
}

// Has to fit tune_sequence, which holds six, and end in TUNE_COMPLETE, the marker that stops
// next_tune_type(). D rises until the response bounces back and then falls until it doesn't, so
// that P is raised on a D already settled; the angle tests follow, since they run on top of the
// tuned rate gains.
void SK_AutoTune_Multi::set_tune_sequence()
{
    const TuneType sequence[] = {RATE_D_UP, RATE_D_DOWN, RATE_P_UP, ANGLE_P_DOWN, ANGLE_P_UP, TUNE_COMPLETE};
    for (size_t i = 0; i < sizeof(sequence) / sizeof(sequence[0]); i++) {
        tune_sequence[i] = sequence[i];
    }
}

// --- Gain sets ---------------------------------------------------------------------------

SK_PID &SK_AutoTune_Multi::rate_pid(AxisType test_axis) const
{
    switch (test_axis) {
    case ROLL: return attitude_control->get_rate_roll_pid();
    case PITCH: return attitude_control->get_rate_pitch_pid();
    case YAW:
    case YAW_D: break;
    }
    return attitude_control->get_rate_yaw_pid();
}

SK_AutoTune_Multi::AxisGains SK_AutoTune_Multi::read_axis(AxisType test_axis) const
{
    SK_PID &pid = rate_pid(test_axis);
    AxisGains g{};
    g.rate_p = pid.kP();
    g.rate_i = pid.kI();
    g.rate_d = pid.kD();
    g.rate_ff = pid.ff();
    g.rate_dff = pid.kDff();
    g.rate_fltt = pid.filt_T_hz();
    g.rate_smax = pid.slew_limit();
    g.rate_flte = pid.filt_E_hz();
    switch (test_axis) {
    case ROLL:
        g.angle_p = attitude_control->get_angle_roll_p().kP();
        g.accel = attitude_control->get_accel_roll_max_cdss();
        break;
    case PITCH:
        g.angle_p = attitude_control->get_angle_pitch_p().kP();
        g.accel = attitude_control->get_accel_pitch_max_cdss();
        break;
    case YAW:
    case YAW_D:
        g.angle_p = attitude_control->get_angle_yaw_p().kP();
        g.accel = attitude_control->get_accel_yaw_max_cdss();
        break;
    }
    return g;
}

// P, I and D as given, FF and D_FF from `feed_forward_from`.
void SK_AutoTune_Multi::write_rate_gains(SK_PID &pid, float p, float i, float d,
                                         const AxisGains &feed_forward_from) const
{
    // Changes memory only, and leaves the filters and the slew limit alone; callers that need
    // those set them too.
    pid.kP().set(p);
    pid.kI().set(i);
    pid.kD().set(d);
    pid.ff().set(feed_forward_from.rate_ff);
    pid.kDff().set(feed_forward_from.rate_dff);
}

// Copies the flown gains twice: into orig_ for the way back and into tune_ as the start of the
// search. It must run before any test gains are loaded, or those would become the backup.
void SK_AutoTune_Multi::backup_gains_and_initialise()
{
    SK_AutoTune::backup_gains_and_initialise();
    aggr.set(constrain_float(aggr.get(), 0.05f, 0.2f));
    orig_bf_feedforward = attitude_control->get_bf_feedforward();
    orig_roll = read_axis(ROLL);
    orig_pitch = read_axis(PITCH);
    orig_yaw = read_axis(YAW);
    tune_roll_rp = orig_roll.rate_p;
    tune_roll_rd = orig_roll.rate_d;
    tune_roll_sp = orig_roll.angle_p;
    tune_roll_accel = orig_roll.accel;
    tune_pitch_rp = orig_pitch.rate_p;
    tune_pitch_rd = orig_pitch.rate_d;
    tune_pitch_sp = orig_pitch.angle_p;
    tune_pitch_accel = orig_pitch.accel;
    tune_yaw_rp = orig_yaw.rate_p;
    tune_yaw_rd = orig_yaw.rate_d;
    tune_yaw_rLPF = orig_yaw.rate_flte;
    tune_yaw_sp = orig_yaw.angle_p;
    tune_yaw_accel = orig_yaw.accel;
    // The rules change a gain by a share of itself, so zero would stay zero however often it was
    // raised. A zero D starts at the minimum and a zero error filter, below, at 2.5 Hz.
    if (yaw_d_enabled() && is_zero(tune_yaw_rd)) {
        tune_yaw_rd = min_d.get();
    }
    if (yaw_enabled() && is_zero(tune_yaw_rLPF)) {
        tune_yaw_rLPF = FLTE_START;
    }
    NV::log_event(EVENT_INITIALISED);
}

// Puts back one axis whole: rate gains, filters, slew limit, angle P and acceleration limit. The
// error filter is left out for roll and pitch, where no test changes it.
void SK_AutoTune_Multi::load_axis_orig(AxisType test_axis, const AxisGains &orig, bool with_flte)
{
    SK_PID &pid = rate_pid(test_axis);
    write_rate_gains(pid, orig.rate_p, orig.rate_i, orig.rate_d, orig);
    pid.filt_T_hz(orig.rate_fltt);
    pid.slew_limit(orig.rate_smax);
    if (with_flte) {
        pid.filt_E_hz(orig.rate_flte);
    }
    switch (test_axis) {
    case ROLL:
        attitude_control->get_angle_roll_p().kP().set(orig.angle_p);
        attitude_control->set_accel_roll_max_cdss(orig.accel);
        break;
    case PITCH:
        attitude_control->get_angle_pitch_p().kP().set(orig.angle_p);
        attitude_control->set_accel_pitch_max_cdss(orig.accel);
        break;
    case YAW:
    case YAW_D:
        attitude_control->get_angle_yaw_p().kP().set(orig.angle_p);
        attitude_control->set_accel_yaw_max_cdss(orig.accel);
        break;
    }
}

// Also the set the pilot gets on taking over, so it must undo whatever the tests changed. The
// feed-forward switch goes back first, whatever the axes; an axis with a zero rate P in its backup
// is skipped.
void SK_AutoTune_Multi::load_orig_gains()
{
    attitude_control->bf_feedforward(orig_bf_feedforward);
    if (roll_enabled() && !is_zero(orig_roll.rate_p)) {
        load_axis_orig(ROLL, orig_roll, false);
    }
    if (pitch_enabled() && !is_zero(orig_pitch.rate_p)) {
        load_axis_orig(PITCH, orig_pitch, false);
    }
    if ((yaw_enabled() || yaw_d_enabled()) && !is_zero(orig_yaw.rate_p)) {
        load_axis_orig(YAW, orig_yaw, true);
    }
}

void SK_AutoTune_Multi::load_tuned_gains()
{
    // Where feed-forward is off it is switched on and the roll and pitch acceleration limits are
    // zeroed. The enabled axes get their tuned limits further down, so this has to stay ahead of
    // them.
    if (!attitude_control->get_bf_feedforward()) {
        attitude_control->bf_feedforward(true);
        attitude_control->set_accel_roll_max_cdss(0.0f);
        attitude_control->set_accel_pitch_max_cdss(0.0f);
    }
    if (roll_enabled() && !is_zero(tune_roll_rp)) {
        write_rate_gains(attitude_control->get_rate_roll_pid(), tune_roll_rp, tune_roll_rp, tune_roll_rd, orig_roll);
        attitude_control->get_angle_roll_p().kP().set(tune_roll_sp);
        attitude_control->set_accel_roll_max_cdss(tune_roll_accel);
    }
    if (pitch_enabled() && !is_zero(tune_pitch_rp)) {
        write_rate_gains(attitude_control->get_rate_pitch_pid(), tune_pitch_rp, tune_pitch_rp, tune_pitch_rd,
                         orig_pitch);
        attitude_control->get_angle_pitch_p().kP().set(tune_pitch_sp);
        attitude_control->set_accel_pitch_max_cdss(tune_pitch_accel);
    }
    if ((yaw_enabled() || yaw_d_enabled()) && !is_zero(tune_yaw_rp)) {
        SK_PID &pid = attitude_control->get_rate_yaw_pid();
        write_rate_gains(pid, tune_yaw_rp, tune_yaw_rp * PI_RATIO_YAW, yaw_d_enabled() ? tune_yaw_rd : pid.kD(),
                         orig_yaw);
        if (yaw_enabled()) {
            pid.filt_E_hz(tune_yaw_rLPF);
        }
        attitude_control->get_angle_yaw_p().kP().set(tune_yaw_sp);
        attitude_control->set_accel_yaw_max_cdss(tune_yaw_accel);
    }
}

void SK_AutoTune_Multi::load_intra_test_gains()
{
    attitude_control->bf_feedforward(true);
    const auto load = [&](AxisType test_axis, const AxisGains &orig) {
        SK_PID &pid = rate_pid(test_axis);
        write_rate_gains(pid, orig.rate_p, orig.rate_p * PI_RATIO_INTRA, orig.rate_d, orig);
        pid.filt_T_hz(orig.rate_fltt);
        pid.slew_limit(orig.rate_smax);
        if (test_axis == YAW) {
            pid.filt_E_hz(orig.rate_flte);
        }
    };
    if (roll_enabled()) {
        load(ROLL, orig_roll);
        attitude_control->get_angle_roll_p().kP().set(orig_roll.angle_p);
    }
    if (pitch_enabled()) {
        load(PITCH, orig_pitch);
        attitude_control->get_angle_pitch_p().kP().set(orig_pitch.angle_p);
    }
    if (yaw_enabled() || yaw_d_enabled()) {
        load(YAW, orig_yaw);
        attitude_control->get_angle_yaw_p().kP().set(orig_yaw.angle_p);
    }
}

void SK_AutoTune_Multi::load_test_gains()
{
    SK_PID &pid = rate_pid(axis);
    const AxisGains no_feed_forward{};
    switch (axis) {
    case ROLL:
        write_rate_gains(pid, tune_roll_rp, tune_roll_rp * PI_RATIO_TEST, tune_roll_rd, no_feed_forward);
        attitude_control->get_angle_roll_p().kP().set(tune_roll_sp);
        break;
    case PITCH:
        write_rate_gains(pid, tune_pitch_rp, tune_pitch_rp * PI_RATIO_TEST, tune_pitch_rd, no_feed_forward);
        attitude_control->get_angle_pitch_p().kP().set(tune_pitch_sp);
        break;
    case YAW:
        write_rate_gains(pid, tune_yaw_rp, tune_yaw_rp * PI_RATIO_TEST, pid.kD(), no_feed_forward);
        pid.filt_E_hz(tune_yaw_rLPF);
        attitude_control->get_angle_yaw_p().kP().set(tune_yaw_sp);
        break;
    case YAW_D:
        write_rate_gains(pid, tune_yaw_rp, tune_yaw_rp * PI_RATIO_TEST, tune_yaw_rd, no_feed_forward);
        attitude_control->get_angle_yaw_p().kP().set(tune_yaw_sp);
        break;
    }
    // These stay zero until load_intra_test_gains(), load_orig_gains() or save_axis() puts them
    // back.
    pid.filt_T_hz(0.0f);
    pid.slew_limit(0.0f);
}

// The filter and slew limit go back into the PID ahead of save_gains(); otherwise the zeros of a
// test could be stored. Afterwards the gains are read back into the backup, which makes a later
// load_orig_gains(), such as the one in stop(), keep the new tune.
void SK_AutoTune_Multi::save_axis(AxisType test_axis, AxisGains &orig, float p, float i, float d, float angle_p,
                                  float accel)
{
    SK_PID &pid = rate_pid(test_axis);
    write_rate_gains(pid, p, i, d, orig);
    pid.filt_T_hz(orig.rate_fltt);
    pid.slew_limit(orig.rate_smax);
    pid.save_gains();
    switch (test_axis) {
    case ROLL:
        attitude_control->get_angle_roll_p().kP().set_and_save(angle_p);
        attitude_control->save_accel_roll_max_cdss(accel);
        break;
    case PITCH:
        attitude_control->get_angle_pitch_p().kP().set_and_save(angle_p);
        attitude_control->save_accel_pitch_max_cdss(accel);
        break;
    case YAW:
    case YAW_D:
        attitude_control->get_angle_yaw_p().kP().set_and_save(angle_p);
        attitude_control->save_accel_yaw_max_cdss(accel);
        break;
    }
    orig = read_axis(test_axis);
}

void SK_AutoTune_Multi::save_tuning_gains()
{
    if (axes_completed == 0) {
        return;
    }
    if (!attitude_control->get_bf_feedforward()) {
        attitude_control->bf_feedforward_save(true);
        attitude_control->save_accel_roll_max_cdss(0.0f);
        attitude_control->save_accel_pitch_max_cdss(0.0f);
    }
    // The backup must agree, or the next load of it would switch feed-forward off again.
    orig_bf_feedforward = true;
    if ((axes_completed & 1U) != 0 && roll_enabled() && !is_zero(tune_roll_rp)) {
        save_axis(ROLL, orig_roll, tune_roll_rp, tune_roll_rp, tune_roll_rd, tune_roll_sp, tune_roll_accel);
    }
    if ((axes_completed & 2U) != 0 && pitch_enabled() && !is_zero(tune_pitch_rp)) {
        save_axis(PITCH, orig_pitch, tune_pitch_rp, tune_pitch_rp, tune_pitch_rd, tune_pitch_sp, tune_pitch_accel);
    }
    const bool yaw_done =
        ((axes_completed & 4U) != 0 && yaw_enabled()) || ((axes_completed & 8U) != 0 && yaw_d_enabled());
    if (yaw_done && !is_zero(tune_yaw_rp)) {
        if (yaw_enabled()) {
            // Goes into the PID before save_axis(), which saves the PID and then reads it back.
            attitude_control->get_rate_yaw_pid().filt_E_hz(tune_yaw_rLPF);
            orig_yaw.rate_flte = tune_yaw_rLPF;
        }
        const float yaw_d = yaw_d_enabled() ? tune_yaw_rd : orig_yaw.rate_d;
        save_axis(YAW, orig_yaw, tune_yaw_rp, tune_yaw_rp * PI_RATIO_YAW, yaw_d, tune_yaw_sp, tune_yaw_accel);
    }
    // Sent before reset(), which clears the completed bits that the message names. reset() also
    // returns the mode to NOT_STARTED, so the next entry takes a new backup.
    update_gcs(MSG_SAVED_GAINS);
    NV::log_event(EVENT_SAVEDGAINS);
    reset();
}

// --- The twitch --------------------------------------------------------------------------

void SK_AutoTune_Multi::twitch_test_init()
{
    // Turns the controller's figure for the largest rate step into the twitch's targets, within
    // fixed limits. A roll step of 2 rad/s is 11459 cd/s and passes; with an angle P of 4.5 the
    // angle is 2 / 4.5 rad or 2546 cd and is cut to 2000. After five aborts the rate ceiling is
    // 0.59049 * 18000, about 10629 cd/s, and cuts the rate as well.
    switch (axis) {
    case ROLL:
    case PITCH: {
        const bool roll = axis == ROLL;
        const float step_rads =
            roll ? attitude_control->max_rate_step_bf_roll() : attitude_control->max_rate_step_bf_pitch();
        const float angle_p =
            roll ? attitude_control->get_angle_roll_p().kP() : attitude_control->get_angle_pitch_p().kP();
        const float rate_max = fmaxf(rate_step_scale * TARGET_RATE_RP_CDS, TARGET_MIN_RATE_RP_CDS);
        target_rate = constrain_float(step_rads * RAD_TO_CD, TARGET_MIN_RATE_RP_CDS, rate_max);
        target_angle = constrain_float(step_rads / angle_p * RAD_TO_CD, TARGET_MIN_ANGLE_RP_CD, TARGET_MAX_ANGLE_RP_CD);
        rate_filter.set_cutoff_frequency(rate_pid(axis).filt_D_hz() * 2.0f);
        break;
    }
    case YAW:
    case YAW_D: {
        const float step_rads = YAW_STEP_SHARE * attitude_control->max_rate_step_bf_yaw();
        const float rate_max = fmaxf(rate_step_scale * TARGET_RATE_Y_CDS, TARGET_MIN_RATE_Y_CDS);
        target_rate = constrain_float(step_rads * RAD_TO_CD, TARGET_MIN_RATE_Y_CDS, rate_max);
        target_angle = constrain_float(step_rads / attitude_control->get_angle_yaw_p().kP() * RAD_TO_CD,
                                       TARGET_MIN_ANGLE_Y_CD, TARGET_MAX_ANGLE_Y_CD);
        rate_filter.set_cutoff_frequency(axis == YAW_D ? attitude_control->get_rate_yaw_pid().filt_D_hz() * 2.0f
                                                       : YAW_E_FILTER_HZ);
        break;
    }
    }
    // Rate tests feed the filter with the change from start_rate, which begins at zero.
    rate_filter.reset(angle_test() ? start_rate : 0.0f);
}

// Flies one pass of the twitch, measures it and lets the test's own check end it. An angle test
// gives its step on the first pass alone; a rate test sets its target on each pass. Lean and rate
// are multiplied by dir_sign, so the rules see a positive response in either direction.
void SK_AutoTune_Multi::twitch_test_run(AxisType test_axis, float dir_sign)
{
    attitude_control->use_sqrt_controller(false);
    attitude_control->input_rate_bf_roll_pitch_yaw(0.0f, 0.0f, 0.0f);
    if (angle_test()) {
        if (first_twitch_iteration) {
            first_twitch_iteration = false;
            const float step_cd = dir_sign * target_angle;
            const bool yaw = test_axis == YAW || test_axis == YAW_D;
            attitude_control->input_angle_step_bf_roll_pitch_yaw(test_axis == ROLL ? step_cd : 0.0f,
                                                                 test_axis == PITCH ? step_cd : 0.0f,
                                                                 yaw ? step_cd : 0.0f);
        }
    } else {
        // The step is added to the rate the vehicle already had: 18000 cd/s the negative way from
        // 200 cd/s is -17800 cd/s, or about -3.11 rad/s.
        const float rate_rads = radians((dir_sign * target_rate + start_rate) * 0.01f);
        switch (test_axis) {
        case ROLL: attitude_control->rate_bf_roll_target(rate_rads); break;
        case PITCH: attitude_control->rate_bf_pitch_target(rate_rads); break;
        case YAW:
        case YAW_D: attitude_control->rate_bf_yaw_target(rate_rads); break;
        }
    }

    const int32_t start = int32_t(start_angle);
    const Vector3f &gyro_rads = ahrs_view->get_gyro();
    float gyro_cds = 0.0f;
    switch (test_axis) {
    case ROLL:
        gyro_cds = degrees(gyro_rads.x) * 100.0f;
        lean_angle = dir_sign * float(ahrs_view->roll_sensor() - start);
        break;
    case PITCH:
        gyro_cds = degrees(gyro_rads.y) * 100.0f;
        lean_angle = dir_sign * float(ahrs_view->pitch_sensor() - start);
        break;
    case YAW:
    case YAW_D:
        gyro_cds = degrees(gyro_rads.z) * 100.0f;
        lean_angle = dir_sign * float(wrap_180_cd(ahrs_view->yaw_sensor() - start));
        break;
    }
    NV_Scheduler *scheduler = NV::scheduler();
    float dt = scheduler != nullptr ? scheduler->get_loop_period_s() : 0.0f;
    // Written as a negated comparison so that NaN falls back to the loop rate too; 400 Hz gives
    // 0.0025 s. Without a scheduler dt stays 0.
    if (!(dt > 0.0f) && scheduler != nullptr && scheduler->get_loop_rate_hz() > 0) {
        dt = 1.0f / float(scheduler->get_loop_rate_hz());
    }
    rotation_rate = rate_filter.apply(angle_test() ? dir_sign * gyro_cds : dir_sign * (gyro_cds - start_rate), dt);

    // At an aggressiveness of 0.1 this is 1.05. The rules for rate P up and for angle P compare
    // the peak with this same margin, so a twitch that stopped at the target itself would seldom
    // show them a peak past it.
    const float aggr_target = 1.0f + 0.5f * aggressiveness();
    switch (tune_type) {
    case RATE_D_UP:
    case RATE_D_DOWN:
    case RATE_P_UP:
        twitching_test_rate(rotation_rate, tune_type == RATE_P_UP ? aggr_target * target_rate : target_rate);
        twitching_measure_acceleration(rotation_rate);
        // Comes after the normal end check, whose GAIN_UPDATE it may turn back into LEVELLING.
        if (lean_angle >= abort_angle_cd) {
            twitching_abort_rate();
        }
        break;
    case ANGLE_P_DOWN:
    case ANGLE_P_UP:
        twitching_test_angle(lean_angle, rotation_rate, aggr_target * target_angle);
        // Angle tests filter the whole rate, so the rate at the start is taken off here to leave
        // the change; rate tests have done so already.
        twitching_measure_acceleration(rotation_rate - dir_sign * start_rate);
        break;
    default:
        flow_of_control_error();
        break;
    }
}

// The peak and, once the peak passed half the target, the lowest value after it (the
// bounce back).
void SK_AutoTune_Multi::track_peak(float value, float target, float &peak, float &low)
{
    // A new peak also resets the low, so the bounce is measured from the last peak. With a target
    // of 10000, a dip from 4000 to 3000 is ignored, as the peak is under half; a peak of 9000
    // followed by 8000 sets the low to 8000.
    if (value > peak) {
        peak = low = value;
    } else if (value < low && peak > BOUNCE_PEAK_SHARE * target) {
        low = value;
    }
}

// The test ends at the peak's limit, a bounce back beyond AGGR of the peak, or the time
// limit, which is three times the time taken while the peak is short of three quarters
// of the target.
void SK_AutoTune_Multi::end_twitch_when_measured(float peak, float low, float target)
{
    const uint32_t now_ms = NV_HAL::millis();
    // While the peak is short, the limit keeps moving ahead of the clock, so of the time limits
    // only the full timeout can be reached. If the last such pass is at 120 ms, the response gets
    // until 360 ms.
    if (peak < EARLY_PEAK_SHARE * target) {
        step_time_limit_ms = std::min(3 * (now_ms - step_start_ms), get_testing_step_timeout_ms());
    }
    if (peak > target || peak - low > peak * aggressiveness() || now_ms - step_start_ms >= step_time_limit_ms) {
        step = GAIN_UPDATE;
    }
}

void SK_AutoTune_Multi::twitching_test_rate(float rate, float rate_target)
{
    track_peak(rate, rate_target, meas_rate_peak, meas_rate_low);
    end_twitch_when_measured(meas_rate_peak, meas_rate_low, rate_target);
}

// The angle alone decides the end. The rate is followed without the half-target condition of
// track_peak(), so its low can go below zero when the vehicle swings back, which
// updating_angle_p_up() looks for.
void SK_AutoTune_Multi::twitching_test_angle(float angle, float rate, float angle_target)
{
    track_peak(angle, angle_target, meas_angle_peak, meas_angle_low);
    // The rate's extremes, for the angle P rule.
    if (rate > meas_rate_peak) {
        meas_rate_peak = meas_rate_low = rate;
    } else if (rate < meas_rate_low) {
        meas_rate_low = rate;
    }
    end_twitch_when_measured(meas_angle_peak, meas_angle_low, angle_target);
}

// The mean acceleration from the twitch's start to the highest rate so far, not an instant value:
// 9000 cd/s reached after 150 ms gives 60000 cd/s^2. The elapsed time is at least 1 ms to avoid a
// division by zero.
void SK_AutoTune_Multi::twitching_measure_acceleration(float rate)
{
    if (rate > accel_peak_rate) {
        accel_peak_rate = rate;
        const uint32_t elapsed_ms = std::max(NV_HAL::millis() - step_start_ms, uint32_t(1));
        measured_accel = 1000.0f * rate / float(elapsed_ms);
    }
}

// At the abort angle before any bounce back: the twitch repeats with a smaller rate step,
// down to half; after that its result counts.
void SK_AutoTune_Multi::twitching_abort_rate()
{
    // track_peak() sets the low to the rate on each new peak, so the two are equal while the rate
    // still rises. The scale is compared before it shrinks: six shrinks leave 0.531, and a seventh
    // gives 0.478, the last. It goes back to 1 when the test completes.
    if (is_equal(rotation_rate, meas_rate_low) && rate_step_scale > RATE_STEP_SCALE_MIN) {
        rate_step_scale *= RATE_STEP_SHRINK;
        step = LEVELLING;
    } else {
        step = GAIN_UPDATE;
    }
}

// --- Gain rules ----------------------------------------------------------------------------

void SK_AutoTune_Multi::lower_gain(float &gain, float step_ratio, float floor, bool end_test)
{
    // A D of 0.004 goes to 0.0038 with a step of 0.05. At the floor an end_test caller finishes
    // the whole test, since more twitches couldn't lower the gain further.
    gain -= gain * step_ratio;
    if (gain <= floor) {
        gain = floor;
        if (end_test) {
            success_count = SUCCESS_COUNT;
        }
        limit_reached();
    }
}

void SK_AutoTune_Multi::raise_gain(float &gain, float step_ratio, float ceiling, bool end_test)
{
    gain += gain * step_ratio;
    if (gain >= ceiling) {
        gain = ceiling;
        if (end_test) {
            success_count = SUCCESS_COUNT;
        }
        limit_reached();
    }
}

void SK_AutoTune_Multi::count_unless_skipped()
{
    // After a gain was lowered the first good result only clears the flag, so one lucky twitch
    // straight after a change doesn't count.
    if (skip_next_result) {
        skip_next_result = false;
    } else {
        success_count++;
    }
}

// Brings the peak into the band from 0.8 of the target up to the target before the bounce is
// judged. True means the twitch was spent on that, and the caller must stop there. For a target of
// 10000, a peak of 10500 lowers P by a twentieth, 7000 raises it, and 9000 gives false.
bool SK_AutoTune_Multi::rate_peak_held_by_p(float &tune_d, float tune_d_min, float tune_d_step_ratio, float &tune_p,
                                            float tune_p_min, float tune_p_max, float tune_p_step_ratio,
                                            float rate_target, float meas_rate_max)
{
    if (meas_rate_max > rate_target) {
        // Past the target: less P, and less D once P is at its floor.
        tune_p -= tune_p * tune_p_step_ratio;
        if (tune_p < tune_p_min) {
            tune_p = tune_p_min;
            lower_gain(tune_d, tune_d_step_ratio, tune_d_min, true);
        }
        return true;
    }
    if (meas_rate_max < rate_target * (1.0f - D_UP_DOWN_MARGIN) && tune_p <= tune_p_max) {
        raise_gain(tune_p, tune_p_step_ratio, tune_p_max, false);
        return true;
    }
    return false;
}

// Raises D until the bounce back exceeds the allowed share, which for a peak of 9000 at 0.1 is
// 900. A result with bounce changes no gain, so further twitches can confirm the same D; the first
// one without it afterwards is let off, and only the next raises D, by a tenth.
void SK_AutoTune_Multi::updating_rate_d_up(float &tune_d, float tune_d_min, float tune_d_max, float tune_d_step_ratio,
                                           float &tune_p, float tune_p_min, float tune_p_max, float tune_p_step_ratio,
                                           float rate_target, float meas_rate_min, float meas_rate_max)
{
    if (rate_peak_held_by_p(tune_d, tune_d_min, tune_d_step_ratio, tune_p, tune_p_min, tune_p_max, tune_p_step_ratio,
                            rate_target, meas_rate_max)) {
        return;
    }
    if (meas_rate_max - meas_rate_min > meas_rate_max * aggressiveness()) {
        // The bounce back D is raised to bring about.
        skip_next_result = true;
        success_count++;
    } else if (skip_next_result) {
        skip_next_result = false;
    } else {
        success_down();
        raise_gain(tune_d, tune_d_step_ratio * 2.0f, tune_d_max, true);
    }
}

// The reverse of updating_rate_d_up(): a bounce under the allowed share is now the good result,
// and D falls by a twentieth until it appears. The finer step settles D after the coarse rise.
void SK_AutoTune_Multi::updating_rate_d_down(float &tune_d, float tune_d_min, float tune_d_step_ratio, float &tune_p,
                                             float tune_p_min, float tune_p_max, float tune_p_step_ratio,
                                             float rate_target, float meas_rate_min, float meas_rate_max)
{
    if (rate_peak_held_by_p(tune_d, tune_d_min, tune_d_step_ratio, tune_p, tune_p_min, tune_p_max, tune_p_step_ratio,
                            rate_target, meas_rate_max)) {
        return;
    }
    if (meas_rate_max - meas_rate_min < meas_rate_max * aggressiveness()) {
        count_unless_skipped();
    } else {
        // Still bouncing back: less D.
        skip_next_result = true;
        success_down();
        lower_gain(tune_d, tune_d_step_ratio, tune_d_min, true);
    }
}

// With a target of 10000 and an aggressiveness of 0.1, a peak over 10500 counts. A peak between
// 8000 and 10000 with over a tenth of bounce lowers both D and P, as long as D is above its floor.
// Anything else raises P by a twentieth, after one let-off if the last result counted. The bounce
// case must be caught before the raise, which would push P the other way.
void SK_AutoTune_Multi::updating_rate_p_up_d_down(float &tune_d, float tune_d_min, float tune_d_step_ratio,
                                                  float &tune_p, float tune_p_min, float tune_p_max,
                                                  float tune_p_step_ratio, float rate_target, float meas_rate_min,
                                                  float meas_rate_max)
{
    const float aggr_value = aggressiveness();
    if (meas_rate_max > rate_target * (1.0f + 0.5f * aggr_value)) {
        skip_next_result = true;
        success_count++;
    } else if (meas_rate_max < rate_target && meas_rate_max > rate_target * (1.0f - D_UP_DOWN_MARGIN) &&
               meas_rate_max - meas_rate_min > meas_rate_max * aggr_value && tune_d > tune_d_min) {
        // Short of the target and bouncing back: less D and P, the same direction again.
        success_down();
        lower_gain(tune_d, tune_d_step_ratio, tune_d_min, false);
        lower_gain(tune_p, tune_p_step_ratio, tune_p_min, false);
        twitch_positive = !twitch_positive;
    } else if (skip_next_result) {
        skip_next_result = false;
    } else {
        success_down();
        raise_gain(tune_p, tune_p_step_ratio, tune_p_max, true);
    }
}

// Counts while the angle overshoots by less than half the aggressiveness: for 2000 cd and 0.1, a
// peak under 2100. Otherwise angle P drops, and reaching 0.5 ends the test.
void SK_AutoTune_Multi::updating_angle_p_down(float &tune_p, float tune_p_min, float tune_p_step_ratio,
                                              float angle_target, float meas_angle_max)
{
    if (meas_angle_max < angle_target * (1.0f + 0.5f * aggressiveness())) {
        count_unless_skipped();
    } else {
        skip_next_result = true;
        success_down();
        lower_gain(tune_p, tune_p_step_ratio, tune_p_min, true);
    }
}

// Takes either sign of overshoot as enough. For a target of 2000 cd at 0.1, a peak over 2100
// counts; so does 2050 if the rate swung back to -1200 with a peak of 10000, past the share of
// -1000.
void SK_AutoTune_Multi::updating_angle_p_up(float &tune_p, float tune_p_max, float tune_p_step_ratio,
                                            float angle_target, float meas_angle_max, float meas_rate_min,
                                            float meas_rate_max)
{
    const float aggr_value = aggressiveness();
    if (meas_angle_max > angle_target * (1.0f + 0.5f * aggr_value) ||
        (meas_angle_max > angle_target && meas_rate_min < -meas_rate_max * aggr_value)) {
        skip_next_result = true;
        success_count++;
    } else if (skip_next_result) {
        skip_next_result = false;
    } else {
        success_down();
        raise_gain(tune_p, tune_p_step_ratio, tune_p_max, true);
    }
}

// Gives the rules references to the tune_ values, so what they write is the tune itself. For YAW
// the place of D is taken by the error filter with limits in Hz, which lets the same rules tune
// it.
SK_AutoTune_Multi::RateTestGains SK_AutoTune_Multi::rate_test_gains(AxisType test_axis)
{
    switch (test_axis) {
    case ROLL: return {tune_roll_rd, min_d, RATE_D_MAX, tune_roll_rp};
    case PITCH: return {tune_pitch_rd, min_d, RATE_D_MAX, tune_pitch_rp};
    case YAW: return {tune_yaw_rLPF, FLTE_MIN, FLTE_MAX, tune_yaw_rp};
    case YAW_D: break;
    }
    return {tune_yaw_rd, min_d, RATE_D_MAX, tune_yaw_rp};
}

void SK_AutoTune_Multi::updating_rate_d_up_all(AxisType test_axis)
{
    const RateTestGains g = rate_test_gains(test_axis);
    updating_rate_d_up(g.d, g.d_min, g.d_max, GAIN_STEP, g.p, RP_P_MIN, RP_P_MAX, GAIN_STEP, target_rate,
                       meas_rate_low, meas_rate_peak);
}

void SK_AutoTune_Multi::updating_rate_d_down_all(AxisType test_axis)
{
    const RateTestGains g = rate_test_gains(test_axis);
    updating_rate_d_down(g.d, g.d_min, GAIN_STEP, g.p, RP_P_MIN, RP_P_MAX, GAIN_STEP, target_rate, meas_rate_low,
                         meas_rate_peak);
}

void SK_AutoTune_Multi::updating_rate_p_up_all(AxisType test_axis)
{
    const RateTestGains g = rate_test_gains(test_axis);
    updating_rate_p_up_d_down(g.d, g.d_min, GAIN_STEP, g.p, RP_P_MIN, RP_P_MAX, GAIN_STEP, target_rate, meas_rate_low,
                              meas_rate_peak);
}

void SK_AutoTune_Multi::updating_angle_p_down_all(AxisType test_axis)
{
    float &sp = test_axis == ROLL ? tune_roll_sp : test_axis == PITCH ? tune_pitch_sp : tune_yaw_sp;
    updating_angle_p_down(sp, ANGLE_P_MIN, GAIN_STEP, target_angle, meas_angle_peak);
}

void SK_AutoTune_Multi::updating_angle_p_up_all(AxisType test_axis)
{
    float &sp = test_axis == ROLL ? tune_roll_sp : test_axis == PITCH ? tune_pitch_sp : tune_yaw_sp;
    updating_angle_p_up(sp, ANGLE_P_MAX, GAIN_STEP, target_angle, meas_angle_peak, meas_rate_low, meas_rate_peak);
}

// Runs once per finished test, while tune_type still names it. ANGLE_P_UP is the one that changes
// values already in range: its rise stopped at overshoot, so a tenth is taken back, 10 becoming 9,
// and the measured acceleration becomes the limit unless it is under the minimum.
void SK_AutoTune_Multi::set_gains_post_tune(AxisType test_axis)
{
    const RateTestGains g = rate_test_gains(test_axis);
    switch (tune_type) {
    case RATE_D_UP:
    case ANGLE_P_DOWN:
    case TUNE_COMPLETE:
        break;
    case RATE_D_DOWN:
        g.d = fmaxf(g.d_min, g.d);
        g.p = fmaxf(RP_P_MIN, g.p);
        break;
    case RATE_P_UP:
        g.p = fmaxf(RP_P_MIN, g.p);
        break;
    case ANGLE_P_UP:
        switch (test_axis) {
        case ROLL:
            tune_roll_sp = fmaxf(ANGLE_P_MIN, tune_roll_sp * ANGLE_P_BACKOFF);
            tune_roll_accel = fmaxf(ACCEL_RP_MIN_CDSS, measured_accel);
            break;
        case PITCH:
            tune_pitch_sp = fmaxf(ANGLE_P_MIN, tune_pitch_sp * ANGLE_P_BACKOFF);
            tune_pitch_accel = fmaxf(ACCEL_RP_MIN_CDSS, measured_accel);
            break;
        case YAW:
        case YAW_D:
            tune_yaw_sp = fmaxf(ANGLE_P_MIN, tune_yaw_sp * ANGLE_P_BACKOFF);
            tune_yaw_accel = fmaxf(ACCEL_Y_MIN_CDSS, measured_accel);
            break;
        }
        break;
    case RATE_FF_UP:
    case FIND_MAX_GAINS:
    case CHECK_TUNE_RESPONSE:
        flow_of_control_error();
        break;
    }
}

// --- Reports and records -------------------------------------------------------------------

void SK_AutoTune_Multi::do_gcs_announcements()
{
    // Speaks at most once in two seconds. Four counted results make 100%, so three show as 75%.
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - announce_ms < ANNOUNCE_INTERVAL_MS) {
        return;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "AutoTune: %s %s %u%%", axis_string(axis), type_string(tune_type),
                          unsigned(25 * success_count));
    announce_ms = now_ms;
}

void SK_AutoTune_Multi::report_axis_gains(const char *axis_text, float rate_p, float rate_i, float rate_d,
                                          float angle_p, float max_accel) const
{
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: %s complete", axis_text);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: %s Rate: P:%0.3f, I:%0.3f, D:%0.4f", axis_text,
                          double(rate_p), double(rate_i), double(rate_d));
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "AutoTune: %s Angle P:%0.3f, Max Accel:%0.0f", axis_text,
                          double(angle_p), double(max_accel));
}

void SK_AutoTune_Multi::report_final_gains(AxisType test_axis) const
{
    switch (test_axis) {
    case ROLL:
        report_axis_gains("Roll", tune_roll_rp, tune_roll_rp, tune_roll_rd, tune_roll_sp, tune_roll_accel);
        break;
    case PITCH:
        report_axis_gains("Pitch", tune_pitch_rp, tune_pitch_rp, tune_pitch_rd, tune_pitch_sp, tune_pitch_accel);
        break;
    case YAW:
        report_axis_gains("Yaw(E)", tune_yaw_rp, tune_yaw_rp * PI_RATIO_YAW, 0.0f, tune_yaw_sp, tune_yaw_accel);
        break;
    case YAW_D:
        report_axis_gains("Yaw(D)", tune_yaw_rp, tune_yaw_rp * PI_RATIO_YAW, tune_yaw_rd, tune_yaw_sp, tune_yaw_accel);
        break;
    }
}

void SK_AutoTune_Multi::Log_AutoTune()
{
    // Angle tests log angles and rate tests log rates in the same three columns, so a reader needs
    // the test type to know the unit.
    const float target = angle_test() ? target_angle : target_rate;
    const float low = angle_test() ? meas_angle_low : meas_rate_low;
    const float peak = angle_test() ? meas_angle_peak : meas_rate_peak;
    switch (axis) {
    case ROLL:
        Log_Write_AutoTune(axis, tune_type, target, low, peak, tune_roll_rp, tune_roll_rd, tune_roll_sp,
                           measured_accel);
        break;
    case PITCH:
        Log_Write_AutoTune(axis, tune_type, target, low, peak, tune_pitch_rp, tune_pitch_rd, tune_pitch_sp,
                           measured_accel);
        break;
    case YAW:
        // The D column carries the error filter in Hz for this axis.
        Log_Write_AutoTune(axis, tune_type, target, low, peak, tune_yaw_rp, tune_yaw_rLPF, tune_yaw_sp, measured_accel);
        break;
    case YAW_D:
        Log_Write_AutoTune(axis, tune_type, target, low, peak, tune_yaw_rp, tune_yaw_rd, tune_yaw_sp, measured_accel);
        break;
    }
}

void SK_AutoTune_Multi::Log_Write_AutoTune(AxisType test_axis, TuneType type, float target, float min, float max,
                                           float rate_p, float rate_d, float angle_p, float accel) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || test_axis > YAW_D) {
        return;
    }
    // Filled by position, so the values must keep the order of the packed struct.
    const log_AutoTune pkt{
        LOG_PACKET_HEADER_INIT(LOG_ATUN_MSG),
        NV_HAL::micros64(),
        uint8_t(test_axis),
        uint8_t(type),
        target * 0.01f,
        min * 0.01f,
        max * 0.01f,
        rate_p,
        rate_d,
        angle_p,
        accel,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

// control_attitude() calls this after test_run(), so lean and rate are those of the same pass.
void SK_AutoTune_Multi::Log_AutoTuneDetails()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const log_AutoTuneDetails pkt{
        LOG_PACKET_HEADER_INIT(LOG_ATDE_MSG),
        NV_HAL::micros64(),
        lean_angle * 0.01f,
        rotation_rate * 0.01f,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}
