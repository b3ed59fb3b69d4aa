/*
 * Decides whether the vehicle may arm or disarm, and carries out the change. The pre-arm side
 * tests configuration and sensors and leaves its verdict in ap.prearm_passed and the notification
 * flags, while arm_checks tests the state at the moment of arming. arm and disarm ask the base
 * class first, and only after its consent switch the logger, home, soft-armed flag and motors, in
 * a fixed order. The two 10 Hz tasks at the end drive them: one times a held yaw stick, the other
 * an idle vehicle, and both write auto_disarm_begin_ms.
 */
#include "vehicle/raviri_arming.h"

#include <math.h>

#include <algorithm>

#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The throttle failsafe's value must lie at least this far below the throttle's minimum.
constexpr int16_t FS_THR_VALUE_MARGIN = 10;
// Microseconds of throttle pulse; parameter_checks refuses a failsafe value below this.
constexpr int16_t FS_THR_VALUE_MIN = 910;
// Centidegrees, so ANGLE_MAX must lie between 10 and 80 degrees, both ends allowed.
constexpr int16_t ANGLE_MAX_MIN_CD = 1000;
constexpr int16_t ANGLE_MAX_MAX_CD = 8000;
// Frame classes the multirotor mixer cannot fly: helicopters and others.
constexpr int8_t INVALID_FRAME_CLASSES[] = {6, 11, 13};
// Sticks of the four controls must reach at least this far, us.
constexpr int16_t RADIO_MIN_HIGHEST = 1300;
// The counterpart for the upper end: a control whose calibrated maximum is below this fails.
constexpr int16_t RADIO_MAX_LOWEST = 1700;
// The barometer and the inertial height may differ by this much before arming, cm.
constexpr float ALTITUDE_DISPARITY_MAX_CM = 100.0f;
// FS_GCS_ENABLE's old value, whose meaning moved to FS_OPTIONS.
constexpr uint8_t FS_GCS_ENABLE_REMOVED = 2;
// RTL_ALT_TYPE: the return altitude is above the terrain.
constexpr int8_t RTL_ALT_TYPE_TERRAIN = 1;
// COMPASS_LEARN: the estimator learns the offsets, saved at disarming.
constexpr int8_t COMPASS_LEARN_EKF = 2;
// learn_compass_offsets asks the estimator for compass indices 0 to 2.
constexpr uint8_t COMPASSES_LEARNED = 3;
// The motor interlock and the emergency stops are auxiliary functions.
constexpr uint16_t AUX_MOTOR_ESTOP = 31;
constexpr uint16_t AUX_MOTOR_INTERLOCK = 32;
constexpr uint16_t AUX_ARM_EMERGENCY_STOP = 165;
// The notification runs this often at arming, so that the lights show it at once.
constexpr uint8_t NOTIFY_UPDATES_AT_ARMING = 11;

bool has_channel_for(uint16_t option)
{
    return rc().find_channel_for_option(RC_Channel::AUX_FUNC(option)) != nullptr;
}

// Ground-station arming, which an autonomous mode may take with the throttle raised.
bool method_is_gcs(NV_Arming::Method method)
{
    return method == NV_Arming::Method::MAVLINK || method == NV_Arming::Method::SCRIPTING ||
           method == NV_Arming::Method::DDS;
}

}  // namespace

NV_Arming_Raviri::NV_Arming_Raviri()
{
    require.set_default(1);
}

// --- Pre-arm checks ------------------------------------------------------------------

bool NV_Arming_Raviri::interlock_checks(bool report)
{
    // Both tests run even when the first fails, so one pass can report two problems. They look at
    // no check bit and therefore hold with every optional check switched off.
    bool passed = true;
    if (has_channel_for(AUX_MOTOR_INTERLOCK) && (has_channel_for(AUX_MOTOR_ESTOP) || has_channel_for(AUX_ARM_EMERGENCY_STOP))) {
        check_failed(report, "Interlock/E-Stop Conflict");
        passed = false;
    }
    if (raviri.ap.using_interlock && raviri.ap.interlock_switch_on) {
        check_failed(report, "Motor Interlock Enabled");
        passed = false;
    }
    return passed;
}

bool NV_Arming_Raviri::motor_checks(bool report)
{
    char failure[TEXT_LEN + 1] = {};
    // The mixer writes its reason into the buffer, which starts zeroed. Before allocate_motors has
    // run there is no mixer to ask, and the check passes.
    if (raviri.motors != nullptr && !raviri.motors->arming_checks(sizeof(failure), failure)) {
        check_failed(report, "Motors: %s", failure);
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::pre_arm_checks(bool report)
{
    // The lambda gives all the early returns one exit, so that ap.prearm_passed and the
    // notification flag are updated together whichever path decides the result.
    const bool passed = [&] {
        // Nothing is tested while armed. The verdict stays true in flight, so a check that would
        // fail in the air cannot clear the flags.
        if (raviri.motors != nullptr && raviri.motors->armed()) {
            return true;
        }
        bool conflicts_passed = interlock_checks(report);
        conflicts_passed &= disarm_switch_checks(report);
        // motor_checks stands first in the condition so that it runs and reports even after a
        // switch conflict. A failure of either kind ends the pass before the longer list of
        // checks.
        if (!motor_checks(report) || !conflicts_passed) {
            return false;
        }
        // With every optional check off, only the position, altitude and base class mandatory
        // checks remain. The interlock, disarm switch and motor checks above have already run.
        if (get_enabled_checks() == 0) {
            return mandatory_checks(report);
        }
        // Every check runs, so that every failure is reported.
        bool all_passed = parameter_checks(report);
        all_passed &= gcs_failsafe_check(report);
        all_passed &= rc_throttle_failsafe_checks(report);
        all_passed &= alt_checks(report);
        all_passed &= airspeed_checks(report);
        all_passed &= NV_Arming::pre_arm_checks(report);
        return all_passed;
    }();
    raviri.ap.prearm_passed = passed;
    NV_Notify::flags.prearm_passed = passed;
    return passed;
}

bool NV_Arming_Raviri::rtl_terrain_checks(bool report)
{
    const Parameters &g = raviri.g;
    // Only a return altitude measured above terrain needs a terrain source, and without a
    // navigation controller there is no source to question.
    if (g.rtl_alt_type.get() != RTL_ALT_TYPE_TERRAIN || raviri.wp_nav == nullptr) {
        return true;
    }
    switch (raviri.wp_nav->get_terrain_source()) {
    case SK_NavTerrain::Source::UNAVAILABLE:
        check_failed(CHECK_PARAMETERS, report, "RTL_ALT_TYPE is above-terrain but %s", "no terrain data");
        return false;
    case SK_NavTerrain::Source::RANGEFINDER:
        if (!raviri.rangefinder.has_orientation(ROTATION_PITCH_270)) {
            check_failed(CHECK_PARAMETERS, report, "RTL_ALT_TYPE is above-terrain but %s", "no rangefinder");
            return false;
        }
        // Both values are in centimetres. A return at 1500 with a rangefinder reaching 700 fails,
        // because the ground would be out of range at the return altitude; equal values pass.
        if (raviri.rangefinder.max_distance_cm_orient(ROTATION_PITCH_270) < g.rtl_altitude.get()) {
            check_failed(CHECK_PARAMETERS, report, "RTL_ALT>RNGFND_MAX_CM");
            return false;
        }
        return true;
    case SK_NavTerrain::Source::DATABASE:
        return true;
    }
    return true;
}

bool NV_Arming_Raviri::controller_parameter_checks(bool report)
{
    char failure[TEXT_LEN + 1] = {};
    // The position controller is asked first, and the attitude controller only if that one passes,
    // so the shared buffer holds the reason of the one that failed. A controller not yet created
    // is passed over.
    if ((raviri.pos_control != nullptr && !raviri.pos_control->pre_arm_checks("PSC", failure, sizeof(failure))) ||
        (raviri.attitude_control != nullptr &&
         !raviri.attitude_control->pre_arm_checks("ATC", failure, sizeof(failure)))) {
        check_failed(CHECK_PARAMETERS, report, "Bad parameter: %s", failure);
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::parameter_checks(bool report)
{
    // Apart from the FS_GCS_ENABLE message, each failure below returns at once, so a user with
    // several bad parameters sees them one at a time.
    if (!check_enabled(CHECK_PARAMETERS)) {
        return true;
    }
    const Parameters &g = raviri.g;
    if (g.failsafe_throttle.get() != 0) {
        const RC_Channel *throttle = rc().channel(uint8_t(raviri.rcmap.throttle() - 1));
        const int16_t fs_value = g.failsafe_throttle_value.get();
        // The calibrated minimum must be more than 10 us above the failsafe value, or a lowered
        // stick could look like a lost receiver. With FS_THR_VALUE at 975 the limit is 985: a
        // minimum of 985 fails and 986 passes.
        if ((throttle != nullptr && throttle->get_radio_min() <= fs_value + FS_THR_VALUE_MARGIN) ||
            fs_value < FS_THR_VALUE_MIN) {
            check_failed(CHECK_PARAMETERS, report, "Check FS_THR_VALUE");
            return false;
        }
    }
    if (g.failsafe_gcs.get() == FS_GCS_ENABLE_REMOVED) {
        check_failed(CHECK_PARAMETERS, report, "FS_GCS_ENABLE=2 removed, see FS_OPTIONS");
    }
    const int16_t angle_max = raviri.aparm.angle_max.get();
    if (angle_max < ANGLE_MAX_MIN_CD || angle_max > ANGLE_MAX_MAX_CD) {
        check_failed(CHECK_PARAMETERS, report, "Check ANGLE_MAX");
        return false;
    }
    SK_AttitudeControl_Multi *attitude_control = raviri.attitude_control;
    // The acro balance gains may equal the angle controller's P gains but not exceed them. The
    // test waits until the attitude controller exists, since the P gains are read from it.
    if (attitude_control != nullptr &&
        (g.acro_balance_roll.get() > attitude_control->get_angle_roll_p().kP() ||
         g.acro_balance_pitch.get() > attitude_control->get_angle_pitch_p().kP())) {
        check_failed(CHECK_PARAMETERS, report, "Check ACRO_BAL_ROLL/PITCH");
        return false;
    }
    if (g.pilot_speed_up.get() <= 0) {
        check_failed(CHECK_PARAMETERS, report, "Check PILOT_SPEED_UP");
        return false;
    }
    for (const int8_t frame_class : INVALID_FRAME_CLASSES) {
        if (raviri.g2.frame_class.get() == frame_class) {
            check_failed(CHECK_PARAMETERS, report, "Invalid MultiRaviri FRAME_CLASS");
            return false;
        }
    }
    return rtl_terrain_checks(report) && controller_parameter_checks(report);
}

bool NV_Arming_Raviri::gcs_failsafe_check(bool report)
{
    if (raviri.failsafe.gcs) {
        check_failed(report, "GCS failsafe on");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::rc_throttle_failsafe_checks(bool report)
{
    // Applies only while the throttle failsafe is in use; with it off, the vehicle may arm without
    // a receiver as far as this check goes.
    if (raviri.g.failsafe_throttle.get() == 0 || !check_enabled(CHECK_RC)) {
        return true;
    }
    // Overrides count as well as a receiver, so a vehicle flown by ground-station joystick passes.
    if (!rc().has_had_rc_receiver() && !rc().has_had_rc_override()) {
        check_failed(CHECK_RC, report, "RC not found");
        return false;
    }
    const RC_Channel *throttle = rc().channel(uint8_t(raviri.rcmap.throttle() - 1));
    // A throttle already under the failsafe value would put the vehicle into the radio failsafe,
    // so arming waits until the pulse is at or above it.
    if (throttle != nullptr && throttle->get_radio_in() < raviri.g.failsafe_throttle_value.get()) {
        check_failed(CHECK_RC, report, "%s below failsafe", "Throttle");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::alt_checks(bool report)
{
    // A mode that leaves the throttle to the pilot holds no height and can do without the
    // estimate. There is no check bit here, and mandatory_checks calls this too, so the rule also
    // holds with all optional checks off.
    if (raviri.flightmode->has_manual_throttle() || raviri.ekf_alt_ok()) {
        return true;
    }
    check_failed(report, "Need Alt Estimate");
    return false;
}

bool NV_Arming_Raviri::barometer_checks(bool report)
{
    if (!NV_Arming::barometer_checks(report)) {
        return false;
    }
    if (!check_enabled(CHECK_BAROMETER)) {
        return true;
    }
    nav_filter_status status;
    raviri.ahrs.get_filter_status(status);
    // Only while the barometer is the estimator's height reference.
    if (status.flags.pred_horiz_pos_rel_ok || !status.flags.pred_horiz_pos_abs_ok) {
        return true;
    }
    // The barometer gives metres and the inertial height is in centimetres, hence the factor. A
    // barometer at 1.2 m becomes 120; against an inertial height of 230 the gap is 110 and fails,
    // while a gap of exactly 100 passes.
    const float baro_alt_cm = raviri.barometer.get_altitude() * 100.0f;
    if (fabsf(raviri.inertial_nav.get_position_z_up_cm() - baro_alt_cm) > ALTITUDE_DISPARITY_MAX_CM) {
        check_failed(CHECK_BAROMETER, report, "Altitude disparity");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::ins_checks(bool report)
{
    if (!NV_Arming::ins_checks(report)) {
        return false;
    }
    if (!check_enabled(CHECK_INS)) {
        return true;
    }
    nav_filter_status status;
    // An estimator that cannot give its status is treated like one with a bad attitude.
    if (!raviri.ahrs.get_filter_status(status) || !status.flags.attitude_ok) {
        check_failed(CHECK_INS, report, "EKF attitude is bad");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::board_voltage_checks(bool report)
{
    if (check_enabled(CHECK_BOARD_VOLTAGE) && raviri.battery.has_failsafed()) {
        check_failed(CHECK_BOARD_VOLTAGE, report, "Battery failsafe");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::rc_calibration_checks(bool report)
{
    bool passed = true;
    if (check_enabled(CHECK_RC)) {
        const RCMapper &rcmap = raviri.rcmap;
        const struct {
            uint8_t number;
            const char *name;
        } controls[] = {
            {rcmap.roll(), "Roll"},
            {rcmap.pitch(), "Pitch"},
            {rcmap.throttle(), "Throttle"},
            {rcmap.yaw(), "Yaw"},
        };
        for (const auto &control : controls) {
            // The mapper counts channels from 1 and the channel list from 0. A mapped channel that
            // does not exist is skipped here.
            const RC_Channel *c = rc().channel(uint8_t(control.number - 1));
            if (c == nullptr) {
                continue;
            }
            // A control calibrated from 1100 to 1900 passes both tests; one from 1310 to 1690
            // fails both and is reported twice. The loop goes on after a failure so that every
            // control is reported.
            if (c->get_radio_min() > RADIO_MIN_HIGHEST) {
                check_failed(CHECK_RC, report, "%s radio min too high", control.name);
                passed = false;
            }
            if (c->get_radio_max() < RADIO_MAX_LOWEST) {
                check_failed(CHECK_RC, report, "%s radio max too low", control.name);
                passed = false;
            }
        }
    }
    passed &= NV_Arming::rc_calibration_checks(report);
    // Records the result of the range tests and the base class's calibration checks together, for
    // the rest of the vehicle to read.
    raviri.ap.rc_checks_passed = passed;
    return passed;
}

bool NV_Arming_Raviri::fence_requires_gps() const
{
    const SK_Fence &fence = raviri.fence;
    // Only the circle and polygon fences need a horizontal position; an altitude fence alone does
    // not ask for GPS.
    return fence.enabled() &&
           (fence.get_enabled_fences() & (SK_Fence::FENCE_TYPE_CIRCLE | SK_Fence::FENCE_TYPE_POLYGON)) != 0;
}

bool NV_Arming_Raviri::gps_required() const
{
    // Simple mode 2 adds the GPS checks only. mandatory_gps_checks looks at the flight mode and
    // the fence, so simple mode by itself does not demand a position estimate there.
    return raviri.flightmode->requires_GPS() || fence_requires_gps() || raviri.simple_mode == 2;
}

bool NV_Arming_Raviri::gps_checks(bool report)
{
    const bool required = gps_required();
    // The base class's GPS checks are skipped when nothing needs GPS, but mandatory_gps_checks
    // still runs then, because it also holds the estimator's own pre-arm check.
    bool passed = !required || NV_Arming::gps_checks(report);
    passed = passed && mandatory_gps_checks(report);
    // The precision is judged last and only if all else passed, so a missing position is reported
    // as such and not as a poor HDOP. The sensor count is tested before the primary sensor is
    // read.
    if (passed && required && check_enabled(CHECK_GPS) && raviri.gps.num_sensors() > 0 &&
        raviri.gps.get_hdop(raviri.gps.primary_sensor()) > raviri.g.gps_hdop_good.get()) {
        check_failed(CHECK_GPS, report, "High GPS HDOP");
        passed = false;
    }
    NV_Notify::flags.prearm_gps_passed = passed;
    return passed;
}

bool NV_Arming_Raviri::ekf_variance_checks(bool report)
{
    const float threshold = raviri.g.fs_ekf_thresh.get();
    // A threshold of zero or less turns the variance test off.
    if (threshold <= 0.0f) {
        return true;
    }
    float vel_variance = 0.0f;
    float pos_variance = 0.0f;
    float hgt_variance = 0.0f;
    Vector3f mag_variance;
    float tas_variance = 0.0f;
    raviri.ahrs.get_variances(vel_variance, pos_variance, hgt_variance, mag_variance, tas_variance);
    const char *failure = nullptr;
    // The compass is judged by the length of its three-axis vector, so axes that are each under
    // the threshold can fail together: 0.6 on all three gives about 1.04, over a threshold of 0.8.
    // Only the first failure in this order is reported.
    if (mag_variance.length() >= threshold) {
        failure = "EKF compass variance";
    } else if (pos_variance >= threshold) {
        failure = "EKF position variance";
    } else if (vel_variance >= threshold) {
        failure = "EKF velocity variance";
    } else if (hgt_variance >= threshold) {
        failure = "EKF height variance";
    }
    if (failure != nullptr) {
        check_failed(report, "%s", failure);
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::mandatory_gps_checks(bool report)
{
    const bool mode_requires_gps = raviri.flightmode->requires_GPS();
    char failure[TEXT_LEN + 1] = {};
    // Runs in every mode; the flag tells the estimator whether a position will be needed, and its
    // reason comes back in the buffer.
    if (!raviri.ahrs.pre_arm_check(mode_requires_gps, failure, sizeof(failure))) {
        check_failed(report, "AHRS: %s", failure);
        return false;
    }
    const bool fence_requires = fence_requires_gps();
    // From here on the tests concern position, which matters only to a mode or fence that uses it.
    if (!mode_requires_gps && !fence_requires) {
        return true;
    }
    if (!raviri.position_ok()) {
        check_failed(report, mode_requires_gps ? "Need Position Estimate" : "Fence enabled, need position estimate");
        return false;
    }
    nav_filter_status status;
    raviri.ahrs.get_filter_status(status);
    if (status.flags.gps_glitching) {
        check_failed(report, "GPS glitching");
        return false;
    }
    if (!ekf_variance_checks(report)) {
        return false;
    }
    // Home is tested only once it is set, and the vehicle's own location only if the estimator can
    // give one; an unknown location does not fail this step.
    if (raviri.ahrs.home_is_set() && raviri.far_from_EKF_origin(raviri.ahrs.get_home())) {
        check_failed(report, "Home too far from EKF origin");
        return false;
    }
    Location here;
    if (raviri.ahrs.get_location(here) && raviri.far_from_EKF_origin(here)) {
        check_failed(report, "Vehicle too far from EKF origin");
        return false;
    }
    return true;
}

bool NV_Arming_Raviri::terrain_database_required() const
{
    if (raviri.wp_nav != nullptr) {
        switch (raviri.wp_nav->get_terrain_source()) {
        case SK_NavTerrain::Source::RANGEFINDER:
            // Heights come from the rangefinder, so the database is not needed and the base class
            // is not asked.
            return false;
        case SK_NavTerrain::Source::DATABASE:
            // A terrain-based return on database heights settles the answer; otherwise the base
            // class decides.
            if (raviri.g.rtl_alt_type.get() == RTL_ALT_TYPE_TERRAIN) {
                return true;
            }
            break;
        case SK_NavTerrain::Source::UNAVAILABLE:
            break;
        }
    }
    return NV_Arming::terrain_database_required();
}

bool NV_Arming_Raviri::mandatory_checks(bool report)
{
    bool passed = mandatory_gps_checks(report);
    // Set before the altitude and base class results are added, so the GPS flag reflects the
    // position checks alone. gps_checks sets the same flag when the full list runs.
    NV_Notify::flags.prearm_gps_passed = passed;
    passed &= alt_checks(report);
    passed &= NV_Arming::mandatory_checks(report);
    return passed;
}

// --- Arm-time checks -----------------------------------------------------------------

bool NV_Arming_Raviri::arm_checks(Method method)
{
    NV_AHRS &ahrs = raviri.ahrs;
    if (!ahrs.healthy()) {
        check_failed(true, "AHRS not healthy");
        return false;
    }
    if (ahrs.use_compass() && !raviri.compass.healthy()) {
        check_failed(true, "Compass not healthy");
        return false;
    }
    const Mode &mode = *raviri.flightmode;
    // The mode has the last word on the arming method, and this test, like the two above it,
    // applies even with every optional check off.
    if (!mode.allows_arming(method)) {
        check_failed(true, "%s mode not armable", mode.name());
        return false;
    }
    // With no checks enabled the decision ends here, so nothing below runs, including the base
    // class's arm_checks.
    if (get_enabled_checks() == 0) {
        return true;
    }
    if (check_enabled(CHECK_INS)) {
        // The product of the cosines is the cosine of the total tilt, which combines both axes: 20
        // degrees of roll and 20 of pitch give about 28 degrees, or 2800, and fail an ANGLE_MAX of
        // 2500. The clamp keeps rounding from pushing acosf outside its domain, where it would
        // return NaN.
        const float lean_cd = degrees(acosf(constrain_float(ahrs.cos_roll() * ahrs.cos_pitch(), -1.0f, 1.0f))) * 100.0f;
        if (lean_cd > float(raviri.aparm.angle_max.get())) {
            check_failed(CHECK_INS, true, "Leaning");
            return false;
        }
    }
    if (check_enabled(CHECK_RC)) {
        const Mode::Number number = mode.mode_number();
        const bool autonomous_gcs_arm = method_is_gcs(method) &&
                                        (number == Mode::Number::GUIDED || number == Mode::Number::GUIDED_NOGPS ||
                                         number == Mode::Number::AUTO);
        const RC_Channel *throttle = rc().channel(uint8_t(raviri.rcmap.throttle() - 1));
        const int16_t throttle_in = throttle != nullptr ? throttle->get_control_in() : int16_t(0);
        const bool manual_or_drift = mode.has_manual_throttle() || number == Mode::Number::DRIFT;
        // A raised stick must not make the vehicle climb as soon as it arms. Manual modes and
        // Drift need the stick at zero; elsewhere it may stand wherever it asks for no climb.
        // Autonomous modes armed from the ground are exempt because the stick does not command
        // their climb.
        if (!autonomous_gcs_arm && (raviri.get_pilot_desired_climb_rate(float(throttle_in)) > 0.0f ||
                                    (manual_or_drift && throttle_in > 0))) {
            check_failed(CHECK_RC, true, "%s too high", "Throttle");
            return false;
        }
    }
    if (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        check_failed(true, "Safety Switch");
        return false;
    }
    return NV_Arming::arm_checks(method);
}

// --- Arming and disarming ------------------------------------------------------------

void NV_Arming_Raviri::set_home_at_arming()
{
    NV_AHRS &ahrs = raviri.ahrs;
    if (!ahrs.home_is_set()) {
        // Heights count from where the vehicle armed until home is known.
        ahrs.resetHeightDatum();
        raviri.logger.Write_Event(uint8_t(LogEvent::EKF_ALT_RESET));
        raviri.arming_altitude_m = 0.0f;
    } else if (!ahrs.home_is_locked()) {
        // Home that is set but not locked moves to the arming point. The height is read after
        // that, and converted from centimetres to metres.
        raviri.set_home_to_current_location(false);
        raviri.arming_altitude_m = raviri.inertial_nav.get_position_z_up_cm() * 0.01f;
    }
}

bool NV_Arming_Raviri::arm(Method method, bool with_checks)
{
    // Guards against a nested call while arming is under way. Every return after the flag is set
    // must clear it, or the vehicle could not arm again.
    if (in_arm_motors) {
        return false;
    }
    // The mixer must exist by now: allocate_motors has to run before the first call of arm or
    // disarm.
    NV_MotorsMultiraviri &motors = *raviri.motors;
    if (motors.armed()) {
        return true;
    }
    in_arm_motors = true;
    if (!NV_Arming::arm(method, with_checks)) {
        NV_Notify::events.arm_failed = true;
        in_arm_motors = false;
        return false;
    }
    raviri.logger.set_vehicle_armed(true);
    // The lock-up watchdog is off until the end of the sequence, so that the slow steps between
    // are not taken for a stalled main loop.
    raviri.failsafe_disable();
    NV_Notify::flags.armed = true;
    for (uint8_t i = 0; i < NOTIFY_UPDATES_AT_ARMING; i++) {
        raviri.notify.update();
    }

    raviri.init_simple_bearing();
    raviri.initial_armed_bearing = raviri.ahrs.yaw_sensor();
    set_home_at_arming();
    raviri.update_super_simple_bearing(false);
    // Comes after set_home_at_arming, so that home and the height datum are settled before the
    // return path starts. The argument tells it whether the position can be used.
    raviri.g2.smart_rtl.set_home(raviri.position_ok());

    hal.util->set_soft_armed(true);
    // The outputs go to their minimum before the mixer is armed, so the motors start from there.
    motors.output_min();
    motors.armed(true);

    // Every armed log shows the mode it flies in.
    raviri.logger.Write_Mode(uint8_t(raviri.flightmode->mode_number()), uint8_t(raviri.control_mode_reason));

    raviri.failsafe_enable();
    // Arming makes this loop unusually long, so it is left out of the scheduler's performance
    // figures.
    raviri.scheduler.perf_info.ignore_this_loop();
    raviri.arm_time_ms = NV_HAL::millis();
    raviri.ap.arming_delay_active = true;
    // Cleared on every successful arming, so a caller that arms by the air mode switch has to set
    // it after arm returns.
    raviri.ap.armed_by_airmode_switch = false;
    in_arm_motors = false;
    return true;
}

void NV_Arming_Raviri::learn_compass_offsets()
{
    if (!raviri.ahrs.use_compass() || raviri.compass.get_learn_type() != COMPASS_LEARN_EKF) {
        return;
    }
    for (uint8_t i = 0; i < COMPASSES_LEARNED; i++) {
        Vector3f offsets;
        // Only compasses for which the estimator has offsets are stored; the others keep what they
        // had.
        if (raviri.ahrs.getMagOffsets(i, offsets)) {
            raviri.compass.set_and_save_offsets(i, offsets);
        }
    }
}

bool NV_Arming_Raviri::disarm(Method method, bool with_checks)
{
    NV_MotorsMultiraviri &motors = *raviri.motors;
    if (!motors.armed()) {
        return true;
    }
    // A ground station does not stop the motors in flight unless it insists.
    if (with_checks && (method == Method::MAVLINK || method == Method::DDS) && !raviri.ap.land_complete) {
        return false;
    }
    // The base class can still refuse, and so far nothing has changed, so the vehicle stays fully
    // armed.
    if (!NV_Arming::disarm(method, with_checks)) {
        return false;
    }
    learn_compass_offsets();
    // A tune disarmed in AutoTune keeps its gains; one left for another mode is forgotten.
    if (raviri.flightmode == &raviri.mode_autotune) {
        raviri.mode_autotune.save_tuning_gains();
    } else {
        raviri.mode_autotune.reset();
    }
    // Disarming marks the vehicle as landed whatever the detector thought, so a forced disarm in
    // the air also leaves the landed state set.
    raviri.set_land_complete(true);
    raviri.ap.land_complete_maybe = true;
    motors.armed(false);
    raviri.mission.reset();
    raviri.logger.set_vehicle_armed(false);
    hal.util->set_soft_armed(false);
    raviri.ap.arming_delay_active = false;
    return true;
}

// --- Stick arming and automatic disarm (the vehicle's 10 Hz tasks) --------------------

namespace {

// Stick arming counts 10 Hz passes: arm, disarm and automatic trim after this many.
constexpr int16_t ARM_DELAY = 20;
// Two seconds at 10 Hz, the same as for arming.
constexpr int16_t DISARM_DELAY = 20;
// Counted from the start of the same stick hold, so ten seconds in all.
constexpr int16_t AUTO_TRIM_DELAY = 100;
// A yaw stick beyond this (of +-4500) is held to one side.
constexpr int16_t YAW_STICK_HELD = 4000;
// Passes of the automatic trim the pilot starts (25 s at 10 Hz).
constexpr uint8_t AUTO_TRIM_PASSES = 250;
// DISARM_DELAY's range, s.
constexpr int16_t DISARM_DELAY_MAX_S = 127;
// PILOT_THR_BHV: the throttle stick springs back to mid.
constexpr int16_t THR_BEHAVE_FEEDBACK_FROM_MID_STICK = 1;

int16_t control_in_of(uint8_t channel_number)
{
    // A missing channel reads as 0, which the callers take as throttle down or yaw centred.
    const RC_Channel *c = rc().channel(uint8_t(channel_number - 1));
    return c != nullptr ? c->get_control_in() : int16_t(0);
}

}  // namespace

void Raviri::arm_motors_check()
{
    // 0 turns stick arming off; any other value lets the stick arm, and disarming further down
    // needs 2.
    if (arming.rudder_arming() == 0) {
        return;
    }
    // Any throttle above zero restarts the hold, so a yaw input made with power on does not count.
    if (control_in_of(rcmap.throttle()) > 0) {
        arming_counter = 0;
        return;
    }
    const int16_t yaw_in = control_in_of(rcmap.yaw());
    if (yaw_in > YAW_STICK_HELD) {
        // The count stops at 101, one past the last value tested, so each equality below matches
        // once per hold.
        if (arming_counter <= AUTO_TRIM_DELAY) {
            arming_counter++;
        }
        // The attempt comes on the 20th pass. A refusal resets the count, so a stick still held
        // tries again two seconds later; after success the count runs on towards the automatic
        // trim.
        if (arming_counter == ARM_DELAY && !motors->armed() && !arming.arm(NV_Arming::Method::RUDDER)) {
            arming_counter = 0;
        }
        if (arming_counter == AUTO_TRIM_DELAY && motors->armed() && flightmode->mode_number() == Mode::Number::STABILIZE) {
            _gcs.send_text(MAV_SEVERITY_INFO, "AutoTrim start");
            auto_trim_counter = AUTO_TRIM_PASSES;
            // Restarts the idle timer so that the automatic disarm does not cut in just as the
            // trim begins.
            auto_disarm_begin_ms = NV_HAL::millis();
        }
        return;
    }
    // In modes that control height, zero throttle asks for a descent and can occur in flight, so
    // the vehicle must also be landed. If not, control falls through and the count is reset.
    if (yaw_in < -YAW_STICK_HELD && arming.rudder_arming() == 2 &&
        (flightmode->has_manual_throttle() || ap.land_complete)) {
        if (arming_counter <= DISARM_DELAY) {
            arming_counter++;
        }
        // Tried once per hold: the count stops at 21, so a refused disarm needs the stick released
        // first.
        if (arming_counter == DISARM_DELAY && motors->armed()) {
            arming.disarm(NV_Arming::Method::RUDDER);
        }
        return;
    }
    // Reached with the yaw stick inside the held range, or held left where disarming is not
    // allowed; the next hold starts from zero.
    arming_counter = 0;
}

void Raviri::auto_disarm_check()
{
    const uint32_t now_ms = NV_HAL::millis();
    // The lower clamp keeps a negative setting from turning into a huge unsigned delay: -5 becomes
    // 0, which switches the automatic disarm off, and 10 becomes 10000 ms.
    uint32_t delay_ms = uint32_t(std::clamp(int16_t(g.disarm_delay.get()), int16_t(0), DISARM_DELAY_MAX_S)) * 1000U;
    // Moving the start time up on every such pass makes the delay count from the last moment the
    // vehicle was busy. Throw is exempt because it waits armed, with the motors idle, for the
    // throw.
    if (!motors->armed() || delay_ms == 0 || flightmode->mode_number() == Mode::Number::THROW ||
        motors->get_spool_state() > NV_Motors::SpoolState::GROUND_IDLE) {
        auto_disarm_begin_ms = now_ms;
        return;
    }
    // This branch skips the throttle and landed tests below. A setting of 10 s becomes 5 s here.
    if ((ap.using_interlock && !motors->get_interlock()) || SRV_Channels::get_emergency_stop()) {
        // Motors that cannot spin leave no doubt: disarm sooner.
        delay_ms /= 2;
    } else {
        bool throttle_low = ap.throttle_zero;
        // A stick sprung to the middle does not rest at zero, so in height-controlling modes
        // anything up to the top of the dead zone counts as low: with a mid-point of 500 and a
        // dead zone of 100, that is 600 or less.
        if (!flightmode->has_manual_throttle() && (g.throttle_behavior.get() & THR_BEHAVE_FEEDBACK_FROM_MID_STICK) != 0) {
            throttle_low = float(control_in_of(rcmap.throttle())) <= get_throttle_mid() + float(g.throttle_deadzone.get());
        }
        if (!throttle_low || !ap.land_complete) {
            auto_disarm_begin_ms = now_ms;
            return;
        }
    }
    // Unsigned subtraction gives the right elapsed time even when the millisecond clock wraps
    // round to zero.
    if (now_ms - auto_disarm_begin_ms >= delay_ms) {
        arming.disarm(NV_Arming::Method::DISARM_DELAY);
        // Restarted whether or not the disarm succeeded, so a refused one is tried again after
        // another full delay and not on every pass.
        auto_disarm_begin_ms = now_ms;
    }
}
