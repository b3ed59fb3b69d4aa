/*
 * Decides whether the vehicle may arm, and carries out arming and disarming. update() runs the
 * pre-arm checks on each call and limits how often their failures are sent as text. arm() runs
 * them again with reports on, adds the checks that only matter at that moment, and sets the armed
 * flag when all pass; a forced arming has to pass a short mandatory list instead. A check returns
 * false to block and hands its text to check_failed(), which stays silent unless report is set.
 * The ARMING_CHECK mask switches many checks off, but some hold whatever it says.
 */
#include "vehicle/arming.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/storage.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/can_manager.h"
#include "can/manager/dronecan.h"
#include "can/piccolo_can/piccolo_can.h"
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "control/parachute/parachute.h"
#include "control/terrain/terrain.h"
#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "core/param/param.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "io/button/button.h"
#include "io/notify/notify.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rc_channel/rc_mapper.h"
#include "io/relay/relay.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/baro/baro.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/compass/compass.h"
#include "sensors/compass/declination.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rpm/rpm.h"
#include "sensors/visual_odom/visual_odom.h"
#include "vehicle/arming_log_structure.h"
#include "vehicle/vehicle.h"

namespace {

// Event numbers written to the log right after the arm or disarm record.
constexpr uint8_t LOG_EVENT_ARMED = 10;
constexpr uint8_t LOG_EVENT_DISARMED = 11;

// Pre-arm reports: a standing failure again after this long, a new one sooner.
constexpr uint32_t PREARM_DISPLAY_PERIOD_MS = 30000;
constexpr uint32_t PREARM_NEW_FAILURE_PERIOD_MS = 4000;

// The inertial sensors agree once they have agreed this long, ms.
constexpr uint32_t INS_CONSISTENT_TIME_MS = 9999;
constexpr float GYRO_INCONSISTENT_LIMIT_RADS = 0.08726646f;  // 5 deg/s

// The GPS position and the reference's may lie this far apart, m.
constexpr float GPS_AHRS_MAX_DIFFERENCE_M = 10.0f;

// The measured field's strength must lie within these factors of the expected strength.
constexpr float COMPASS_MAGFIELD_MAX_RATIO = 1.65f;
// With an expected strength of 500 the measured field has to lie between 175 and 825.
constexpr float COMPASS_MAGFIELD_MIN_RATIO = 0.35f;

// No RC input within this long skips the stick checks at arming, ms.
constexpr uint32_t RC_INPUT_RECENT_MS = 1000;

// BRD_SAFETYOPTION: force the output safety on at disarming.
constexpr uint16_t SAFETY_OPTION_SAFETY_ON_DISARM = 1U << 3;

// Auxiliary functions the checks look for.
constexpr uint16_t AUX_DISARM = 81;
constexpr uint16_t AUX_ARM_EMERGENCY_STOP = 165;
constexpr uint16_t AUX_VTOL_FWD_THROTTLE = 209;
// A forward throttle channel below this fraction counts as zero.
constexpr float VTOL_FWD_THROTTLE_ZERO = 0.02f;

// RC_OPTIONS: the sticks need not be centred for arming.
constexpr uint32_t RC_OPTION_ARMING_SKIP_CHECK_RPY = 1U << 6;

// Servo functions that may sit on an output the board disabled: scripting, the
// camera mount's controls and the scripted outputs.
constexpr bool disabled_channel_allowed(int16_t function)
{
    // Both ends of each range are included. servo_checks() asks this last, after motors and
    // outputs under the emergency stop have been let through.
    return (function >= 94 && function <= 109) || (function >= 120 && function <= 123) ||
           (function >= 129 && function <= 132);
}

// The mission commands the mission may be asked to hold, by ARMING_MIS_ITEMS bit.
struct RequiredItem {
    // Ties a parameter bit to the command number searched for in the mission and to the name used
    // in the failure text.
    NV_Arming::MisItemRequired bit;
    uint16_t command;
    const char *name;
};
// The numbers are MAVLink mission command ids. The RALLY bit has no entry, since it asks for a
// rally point and not for a mission command; mission_checks() handles it apart.
constexpr RequiredItem REQUIRED_ITEMS[] = {
    {NV_Arming::MisItemRequired::LAND, 21, "land"},
    {NV_Arming::MisItemRequired::VTOL_LAND, 85, "vtol land"},
    {NV_Arming::MisItemRequired::DO_LAND_START, 189, "do land start"},
    {NV_Arming::MisItemRequired::TAKEOFF, 22, "takeoff"},
    {NV_Arming::MisItemRequired::VTOL_TAKEOFF, 84, "vtol takeoff"},
    {NV_Arming::MisItemRequired::RETURN_TO_LAUNCH, 20, "RTL"},
};

// Gives null when there is no RC_Channels object or no channel was found for the function, so
// callers test the result before reading a switch position.
RC_Channel *channel_for(uint16_t option)
{
    RC_Channels *channels = RC_Channels::get_singleton();
    return channels != nullptr ? channels->find_channel_for_option(RC_Channel::AUX_FUNC(option)) : nullptr;
}

}  // namespace

NV_Arming *NV_Arming::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Arming::var_info[] = {
    // 0: armed whenever asked for; this vehicle always requires arming.
    PARAM_ROW_FLAGS("REQUIRE", 0, NV_Arming, require, 1, NV_Param::FLAG_HIDDEN),
    // Largest difference between two accelerometers, m/s/s.
    PARAM_ROW("ACCTHRESH", 3, NV_Arming, accel_error_threshold, 0.75f),
    // Stick arming: 0 off, 1 arm only, 2 arm and disarm.
    PARAM_ROW("RUDDER", 6, NV_Arming, _rudder_arming, 2),
    // Mission commands that must be present (bit mask).
    PARAM_ROW("MIS_ITEMS", 7, NV_Arming, _required_mission_items, 0),
    // The checks to run (bit mask; bit 0 all of them).
    PARAM_ROW("CHECK", 8, NV_Arming, checks_to_perform, 1),
    // Bit 0: no periodic pre-arm reports.
    PARAM_ROW("OPTIONS", 9, NV_Arming, _arming_options, 0),
    // Largest difference to the expected earth field, milligauss; below 1 not checked.
    PARAM_ROW("MAGTHRESH", 10, NV_Arming, magfield_error_threshold, 100),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Arming::NV_Arming()
{
    // NV::arming() hands out this one instance, so a second one would split the armed state; it
    // stops the program instead.
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many NV_Arming instances");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

// --- State and reports ---------------------------------------------------------------

bool NV_Arming::is_armed() const
{
    // With REQUIRE at 0 this is true even before arm() has run. arm() and disarm() test the armed
    // flag itself, so they still work as a pair in that setting.
    return armed || require.get() == 0;
}

// The all bit wins over the single bits: a mask holding just CHECK_ALL enables a check whose own
// bit is clear. With neither bit set the check is off.
bool NV_Arming::check_enabled(ArmingChecks check) const
{
    const uint32_t enabled = get_enabled_checks();
    return (enabled & CHECK_ALL) != 0 || (enabled & check) != 0;
}

// Has to be called regularly, not just for the reports: the sensor consistency timers start and
// restart within these calls, so a vehicle that is never updated would not be ready when arm()
// asks.
void NV_Arming::update()
{
    const uint32_t now_ms = NV_HAL::millis();
    bool display_fail = false;
    // With a new failure pending, a report goes out once more than 4 s have passed since the last
    // one; otherwise after more than 30 s. A failure that appears 10 s after the last report is
    // therefore sent on the next call. The unsigned difference stays right when the millisecond
    // counter wraps.
    if ((report_immediately && now_ms - last_prearm_display_ms > PREARM_NEW_FAILURE_PERIOD_MS) ||
        now_ms - last_prearm_display_ms > PREARM_DISPLAY_PERIOD_MS) {
        report_immediately = false;
        display_fail = true;
        last_prearm_display_ms = now_ms;
    }
    // The option silences the text and nothing else: the checks below still run and their result
    // is still kept.
    if ((uint32_t(_arming_options.get()) & OPTION_DISABLE_PREARM_DISPLAY) != 0) {
        display_fail = false;
    }
    // The whole result, the vehicle's checks with the library's: any new failure is
    // reported soon.
    const bool checks_result = pre_arm_checks(display_fail);
    // Only the change from passing to failing sets the flag. display_fail was already settled for
    // this call, so the quick report comes from a later one. While the checks go on failing the
    // flag stays clear and the 30 s period applies.
    if (!checks_result && last_prearm_checks_result) {
        report_immediately = true;
    }
    last_prearm_checks_result = checks_result;
}

// Formats in two passes. The first puts the prefix before fmt, passed as a plain %s argument so
// that its own conversions survive; the second fills them in from args. "GPS %i: Bad fix" becomes
// "PreArm: GPS %i: Bad fix" and then "PreArm: GPS 1: Bad fix". Text beyond TEXT_LEN characters is
// cut.
void NV_Arming::send_check_failure(bool enabled, const char *fmt, va_list args) const
{
    char tagged[TEXT_LEN + 1];
    hal.util->snprintf(tagged, sizeof(tagged), "%s%s", checks_running ? "Arm: " : "PreArm: ", fmt);
    char text[TEXT_LEN + 1];
    hal.util->vsnprintf(text, sizeof(text), tagged, args);
    // The finished text goes through "%s", so a percent sign that came in with a library's message
    // is not taken for a conversion. A failure under a disabled check drops to debug severity.
    gcs().send_text(enabled ? MAV_SEVERITY_CRITICAL : MAV_SEVERITY_DEBUG, "%s", text);
}

// The check argument sets the severity and nothing else; whether the vehicle may arm is decided by
// what the calling check returns. A running RC calibration, for example, still blocks with
// CHECK_RC off, but is sent as debug text.
void NV_Arming::check_failed(ArmingChecks check, bool report, const char *fmt, ...) const
{
    if (!report) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    send_check_failure(check_enabled(check), fmt, args);
    va_end(args);
}

// For failures that the check mask cannot switch off, so they are sent as critical.
void NV_Arming::check_failed(bool report, const char *fmt, ...) const
{
    if (!report) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    send_check_failure(true, fmt, args);
    va_end(args);
}

// --- The pre-arm checks --------------------------------------------------------------

bool NV_Arming::pre_arm_checks(bool report)
{
    // Every check runs, so that the operator sees every failure at once.
    bool checks_result = hardware_safety_check(report);
    // &= calls the function on its right even when the result is already false. Written with &&
    // the first failure would hide the later ones, and the checks that keep timers would not be
    // run.
    checks_result &= barometer_checks(report);
    checks_result &= ins_checks(report);
    checks_result &= compass_checks(report);
    checks_result &= gps_checks(report);
    checks_result &= battery_checks(report);
    checks_result &= logging_checks(report);
    checks_result &= manual_transmitter_checks(report);
    checks_result &= mission_checks(report);
    checks_result &= rangefinder_checks(report);
    checks_result &= servo_checks(report);
    checks_result &= board_voltage_checks(report);
    checks_result &= system_checks(report);
    checks_result &= terrain_checks(report);
    checks_result &= can_checks(report);
    checks_result &= visodom_checks(report);
    checks_result &= disarm_switch_checks(report);
    checks_result &= fence_checks(report);
    checks_result &= serial_protocol_checks(report);
    checks_result &= estop_checks(report);
    return checks_result;
}

bool NV_Arming::hardware_safety_check(bool report)
{
    // Only the state SAFETY_DISARMED blocks; any other state the board reports passes.
    if (check_enabled(CHECK_HARDWARE_SAFETY) && hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        check_failed(CHECK_HARDWARE_SAFETY, report, "Hardware safety switch");
        return false;
    }
    return true;
}

bool NV_Arming::barometer_checks(bool report)
{
    if (!check_enabled(CHECK_BAROMETER)) {
        return true;
    }
    // Zero-filled, so the report prints an empty string, not stray memory, if the library fails
    // without writing a reason. The other checks prepare their buffers alike.
    char buffer[TEXT_LEN + 1] = {};
    NV_Baro *baro = NV::baro();
    if (baro != nullptr && !baro->arming_checks(sizeof(buffer), buffer)) {
        check_failed(CHECK_BAROMETER, report, "Baro: %s", buffer);
        return false;
    }
    return true;
}

// Passes once the accelerometers have agreed for the whole waiting time without a break.
// last_accel_pass_ms holds the time at which the present agreement began, with 0 meaning none. If
// they first agree at 20000 ms, the check passes from 30000 ms on, the difference of 10000 being
// the first above 9999.
bool NV_Arming::ins_accels_consistent()
{
    const NV_InertialSensor &ins = *NV::ins();
    const uint8_t count = ins.get_accel_count();
    // With one sensor or none there is nothing to compare, so no waiting time applies.
    if (count <= 1) {
        return true;
    }
    const Vector3f &primary = ins.get_accel();
    for (uint8_t i = 0; i < count; i++) {
        if (!ins.use_accel(i)) {
            continue;
        }
        Vector3f difference = ins.get_accel(i) - primary;
        // Vertical errors come mostly from vibration; the horizontal ones matter.
        difference.z *= 0.5f;
        // At the default threshold of 0.75 a difference of (0.5, 0, 1.0) passes: halving z gives
        // (0.5, 0, 0.5), whose length is about 0.71. Unhalved it would be about 1.12 and fail.
        if (difference.length() > accel_error_threshold.get()) {
            // A single disagreement throws the elapsed time away, and the full wait starts over at
            // the next agreement.
            last_accel_pass_ms = 0;
            return false;
        }
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (last_accel_pass_ms == 0) {
        last_accel_pass_ms = now_ms;
    }
    return now_ms - last_accel_pass_ms > INS_CONSISTENT_TIME_MS;
}

// Works as the accelerometer test does, with a timer of its own, but weighs the three axes equally
// and compares against a fixed limit instead of a parameter.
bool NV_Arming::ins_gyros_consistent()
{
    const NV_InertialSensor &ins = *NV::ins();
    const uint8_t count = ins.get_gyro_count();
    if (count <= 1) {
        return true;
    }
    const Vector3f &primary = ins.get_gyro();
    for (uint8_t i = 0; i < count; i++) {
        if (!ins.use_gyro(i)) {
            continue;
        }
        if ((ins.get_gyro(i) - primary).length() > GYRO_INCONSISTENT_LIMIT_RADS) {
            // Clearing the start time makes the next agreeing call begin a new wait.
            last_gyro_pass_ms = 0;
            return false;
        }
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (last_gyro_pass_ms == 0) {
        last_gyro_pass_ms = now_ms;
    }
    return now_ms - last_gyro_pass_ms > INS_CONSISTENT_TIME_MS;
}

// The chain stops at the first failure, so one cause is reported at a time and its order is the
// order of repair: health before calibration, calibration before agreement. The gyros are compared
// only after the accelerometers have passed. With several of both, the gyro wait therefore starts
// when the accelerometer wait ends, and the two together take about 20 s from the first agreement.
bool NV_Arming::ins_checks(bool report)
{
    if (!check_enabled(CHECK_INS)) {
        return true;
    }
    const NV_InertialSensor &ins = *NV::ins();
    const char *failure = nullptr;
    if (!ins.get_gyro_health_all()) {
        failure = "Gyros not healthy";
    } else if (!ins.gyro_calibrated_ok_all()) {
        failure = "Gyros not calibrated";
    } else if (!ins.get_accel_health_all()) {
        failure = "Accels not healthy";
    } else if (!ins.accel_calibrated_ok_all()) {
        failure = "3D Accel calibration needed";
    } else if (ins.accel_cal_requires_reboot()) {
        failure = "Accels calibrated requires reboot";
    } else if (!ins_accels_consistent()) {
        failure = "Accels inconsistent";
    } else if (!ins_gyros_consistent()) {
        failure = "Gyros inconsistent";
    } else if (ins.temperature_cal_running()) {
        failure = "temperature cal running";
    } else if (ins.batch_sampling_requires_reboot()) {
        failure = "Batch sampling requires reboot";
    }
    if (failure != nullptr) {
        check_failed(CHECK_INS, report, "%s", failure);
        return false;
    }
    return true;
}

// Compares only the strength of the field, which needs neither attitude nor position. The
// direction is left to compass_earth_field_check().
bool NV_Arming::compass_field_checks(bool report)
{
    Compass &compass = *NV::compass();
    const float magfield = compass.get_field().length();
    const float max_field = compass_magfield_expected() * COMPASS_MAGFIELD_MAX_RATIO;
    const float min_field = compass_magfield_expected() * COMPASS_MAGFIELD_MIN_RATIO;
    if (magfield > max_field || magfield < min_field) {
        check_failed(CHECK_COMPASS, report, "Check mag field: %4.0f, max %d, min %d", double(magfield),
                     int(lroundf(max_field)), int(min_field));
        return false;
    }
    return true;
}

// Turns the measured field into north, east and down and compares it with the modelled field at
// the vehicle's position. This finds a compass with a plausible strength but a wrong direction,
// which the strength test lets through.
bool NV_Arming::compass_earth_field_check(bool report)
{
    const int16_t threshold = magfield_error_threshold.get();
    NV_AHRS &ahrs = *NV::ahrs();
    Location loc;
    // Without a position there is no expected field, and when the AHRS does not use the compass an
    // error does not matter to it; both cases pass, as does a threshold below 1.
    if (threshold < 1 || !ahrs.use_compass() || !ahrs.get_location(loc)) {
        return true;
    }
    const Vector3f measured = ahrs.get_rotation_body_to_ned() * NV::compass()->get_field();
    // The table field is in gauss and the comparison in milligauss, so 0.25 becomes 250.
    const Vector3f expected = NV_Declination::get_earth_field_ga(loc) * 1000.0f;
    const Vector3f difference = measured - expected;
    // Takes the larger of the two horizontal axes, not their vector length: at a threshold of 100,
    // differences of 90 north and 90 east pass although together they come to about 127.
    const float xy_difference = fmaxf(fabsf(difference.x), fabsf(difference.y));
    if (xy_difference > float(threshold)) {
        check_failed(CHECK_COMPASS, report, "Check mag field (xy diff:%.0f>%d)", double(xy_difference), int(threshold));
        return false;
    }
    // The vertical axis is allowed twice the threshold, 200 milligauss at the default, and the
    // message prints that doubled limit.
    if (fabsf(difference.z) > 2.0f * float(threshold)) {
        check_failed(CHECK_COMPASS, report, "Check mag field (z diff:%.0f>%d)", double(fabsf(difference.z)),
                     int(threshold) * 2);
        return false;
    }
    return true;
}

// A running calibration and one that awaits a reboot block even with the compass check switched
// off, which is why they stand before the mask test. The remaining tests stop at the first
// failure, so each may rely on those above it.
bool NV_Arming::compass_checks(bool report)
{
    Compass &compass = *NV::compass();
    if (compass.is_calibrating()) {
        check_failed(report, "Compass calibration running");
        return false;
    }
    if (compass.compass_cal_requires_reboot()) {
        check_failed(report, "Compass calibrated requires reboot");
        return false;
    }
    // If the first compass is not used for yaw, the rest is skipped, whatever other compasses
    // there are.
    if (!check_enabled(CHECK_COMPASS) || !compass.use_for_yaw(0)) {
        return true;
    }
    if (!compass.healthy()) {
        check_failed(CHECK_COMPASS, report, "Compass not healthy");
        return false;
    }
    char failure[TEXT_LEN + 1] = {};
    if (!compass.configured(failure, sizeof(failure))) {
        check_failed(CHECK_COMPASS, report, "%s", failure);
        return false;
    }
    // Only the primary compass has its offsets judged here; the length of the whole offset vector
    // counts, not each axis.
    if (compass.get_offsets(compass.get_primary()).length() > float(compass.get_offsets_max())) {
        check_failed(CHECK_COMPASS, report, "Compass offsets too high");
        return false;
    }
    if (!compass_field_checks(report)) {
        return false;
    }
    if (!compass.consistent()) {
        check_failed(CHECK_COMPASS, report, "Compasses inconsistent");
        return false;
    }
    return compass_earth_field_check(report);
}

// Two independent parts: the fix, health and agreement tests under CHECK_GPS, and the receiver
// configuration under CHECK_GPS_CONFIG. Either can be switched off while the other still blocks.
bool NV_Arming::gps_checks(bool report)
{
    NV_GPS &gps = *NV::gps();
    if (check_enabled(CHECK_GPS)) {
        char failure[TEXT_LEN + 1] = {};
        if (!gps.backends_healthy(failure, sizeof(failure))) {
            // A failure without a reason blocks silently, so that no empty message is sent.
            if (failure[0] != '\0') {
                check_failed(CHECK_GPS, report, "%s", failure);
            }
            return false;
        }
        for (uint8_t i = 0; i < gps.num_sensors(); i++) {
            // An instance without a type is passed over unless it is the primary one. The blended
            // instance is exempt from the type test and goes straight on to the fix and health
            // tests. Messages count receivers from 1, the loop from 0.
            if (gps.get_type(i) == NV_GPS::GPS_TYPE_NONE && i != NV_GPS::GPS_BLENDED_INSTANCE) {
                if (gps.primary_sensor() == i) {
                    check_failed(CHECK_GPS, report, "GPS %i: primary but TYPE 0", i + 1);
                    return false;
                }
                continue;
            }
            if (gps.status(i) < NV_GPS::FIX_3D || gps.is_force_disabled()) {
                check_failed(CHECK_GPS, report, "GPS %i: Bad fix", i + 1);
                return false;
            }
            if (!gps.is_healthy(i)) {
                check_failed(CHECK_GPS, report, "GPS %i: not healthy", i + 1);
                return false;
            }
        }
        NV_AHRS &ahrs = *NV::ahrs();
        if (!ahrs.home_is_set()) {
            check_failed(CHECK_GPS, report, "AHRS: waiting for home");
            return false;
        }
        float distance_m = 0.0f;
        // all_consistent() fills in the distance that the message prints; the variable is used
        // again below for the distance to the AHRS position.
        if (!gps.all_consistent(distance_m)) {
            check_failed(CHECK_GPS, report, "GPS positions differ by %4.1fm", double(distance_m));
            return false;
        }
        if (!gps.blend_health_check()) {
            check_failed(CHECK_GPS, report, "GPS blending unhealthy");
            return false;
        }
        Location ahrs_loc;
        // With no AHRS position the comparison is skipped and does not count as a failure. With
        // one, 10 m exactly still passes.
        if (ahrs.get_location(ahrs_loc)) {
            distance_m = ahrs_loc.get_distance(gps.location());
            if (distance_m > GPS_AHRS_MAX_DIFFERENCE_M) {
                check_failed(CHECK_GPS, report, "GPS and AHRS differ by %4.1fm", double(distance_m));
                return false;
            }
        }
    }
    if (check_enabled(CHECK_GPS_CONFIG)) {
        uint8_t first_unconfigured = 0;
        if (gps.first_unconfigured_gps(first_unconfigured)) {
            check_failed(CHECK_GPS_CONFIG, report, "GPS %d still configuring this GPS", first_unconfigured + 1);
            // The detailed reason follows the report flag too, or the repeated silent runs from
            // update() would send it each time.
            if (report) {
                gps.broadcast_first_configuration_failure_reason();
            }
            return false;
        }
    }
    return true;
}

bool NV_Arming::battery_checks(bool report)
{
    if (!check_enabled(CHECK_BATTERY)) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    NV_BattMonitor *battery = NV::battery();
    if (battery != nullptr && !battery->arming_checks(sizeof(buffer), buffer)) {
        check_failed(CHECK_BATTERY, report, "%s", buffer);
        return false;
    }
    return true;
}

bool NV_Arming::logging_checks(bool report)
{
    NV_Logger *logger = NV::logger();
    // A vehicle without a logger, or with no logging present, is not held back; the tests below
    // are for logging that exists but cannot be used.
    if (!check_enabled(CHECK_LOGGING) || logger == nullptr || !logger->logging_present()) {
        return true;
    }
    if (logger->logging_failed()) {
        check_failed(CHECK_LOGGING, report, "Logging failed");
        return false;
    }
    if (!logger->CardInserted()) {
        check_failed(CHECK_LOGGING, report, "No SD card");
        return false;
    }
    if (logger->in_log_download()) {
        check_failed(CHECK_LOGGING, report, "Downloading logs");
        return false;
    }
    return true;
}

// Called from manual_transmitter_checks() outside its mask test and from mandatory_checks(), so a
// running RC calibration blocks a forced arming too.
bool NV_Arming::rc_in_calibration_check(bool report)
{
    RC_Channels *channels = RC_Channels::get_singleton();
    if (channels != nullptr && channels->calibrating()) {
        check_failed(CHECK_RC, report, "RC calibrating");
        return false;
    }
    return true;
}

bool NV_Arming::manual_transmitter_checks(bool report)
{
    if (check_enabled(CHECK_RC)) {
        if (NV_Notify::flags.radio_failsafe) {
            check_failed(CHECK_RC, report, "Radio failsafe on");
            return false;
        }
        if (!rc_calibration_checks(report)) {
            return false;
        }
    }
    return rc_in_calibration_check(report);
}

// Goes through all the channels and reports each bad one, so the operator can correct them
// together. A trim equal to the minimum or maximum is accepted.
bool NV_Arming::rc_calibration_checks(bool report)
{
    RC_Channels *channels = RC_Channels::get_singleton();
    if (channels == nullptr) {
        return true;
    }
    bool check_passed = true;
    const uint8_t valid_count = RC_Channels::get_valid_channel_count();
    for (uint8_t i = 0; i < RC_Channels::NUM_RC_CHANNELS; i++) {
        const RC_Channel *c = channels->channel(i);
        // Channels beyond those being received are judged only if an override drives them. With 8
        // valid channels, index 8 (RC9) is skipped unless it has an override.
        if (c == nullptr || (i >= valid_count && !c->has_override())) {
            continue;
        }
        const int number = i + 1;
        if (c->get_radio_min() > c->get_radio_trim()) {
            check_failed(CHECK_RC, report, "RC%d_MIN is greater than RC%d_TRIM", number, number);
            check_passed = false;
        }
        if (c->get_radio_max() < c->get_radio_trim()) {
            check_failed(CHECK_RC, report, "RC%d_MAX is less than RC%d_TRIM", number, number);
            check_passed = false;
        }
    }
    return check_passed;
}

// Names each missing command instead of stopping at the first. A required item cannot be confirmed
// without a mission library, so its absence fails.
bool NV_Arming::mission_items_present(bool report)
{
    NV_Mission *mission = NV::mission();
    if (mission == nullptr) {
        check_failed(CHECK_MISSION, report, "No mission library present");
        return false;
    }
    bool present = true;
    const uint32_t required = uint32_t(_required_mission_items.get());
    for (const RequiredItem &item : REQUIRED_ITEMS) {
        if ((required & uint32_t(item.bit)) != 0 && !mission->contains_item(item.command)) {
            check_failed(CHECK_MISSION, report, "Missing mission item: %s", item.name);
            present = false;
        }
    }
    return present;
}

// How near a point must be is left to the rally library's search. Without a position the distance
// cannot be judged, and that counts as a failure here, unlike in the GPS and compass comparisons.
bool NV_Arming::rally_point_reachable(bool report)
{
    NV_Rally *rally = NV::rally();
    if (rally == nullptr) {
        check_failed(CHECK_MISSION, report, "No rally library present");
        return false;
    }
    Location here;
    if (!NV::ahrs()->get_location(here)) {
        check_failed(CHECK_MISSION, report, "Can't check rally without position");
        return false;
    }
    RallyLocation point;
    if (!rally->find_nearest_rally_point(here, point)) {
        check_failed(CHECK_MISSION, report, "No sufficiently close rally point located");
        return false;
    }
    return true;
}

// The first part obeys CHECK_MISSION and runs only if some item is required. The second, for a
// mode that cannot fly without a mission, holds whatever the mask says.
bool NV_Arming::mission_checks(bool report)
{
    bool passed = true;
    if (check_enabled(CHECK_MISSION) && _required_mission_items.get() != 0) {
        passed = mission_items_present(report);
        // The rally point is looked for only once the required commands are all there, so a
        // missing command hides a rally failure until it has been added.
        if (passed && (uint32_t(_required_mission_items.get()) & uint32_t(MisItemRequired::RALLY)) != 0) {
            passed = rally_point_reachable(report);
        }
    }
    NV_Vehicle *vehicle = NV::vehicle();
    NV_Mission *mission = NV::mission();
    // A count of 1 is refused as well as 0, so the mission needs at least two stored commands.
    if (vehicle != nullptr && vehicle->current_mode_requires_mission() &&
        (mission == nullptr || mission->num_commands() <= 1)) {
        check_failed(report, "Mode requires mission");
        passed = false;
    }
    return passed;
}

bool NV_Arming::rangefinder_checks(bool report)
{
    RangeFinder *rangefinder = NV::rangefinder();
    if (!check_enabled(CHECK_RANGEFINDER) || rangefinder == nullptr) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!rangefinder->prearm_healthy(buffer, sizeof(buffer))) {
        check_failed(CHECK_RANGEFINDER, report, "%s", buffer);
        return false;
    }
    return true;
}

// Not under the check mask. Each output with a function above 0 is examined and each fault
// reported; outputs with function 0 or below are left alone, so their limits may be in any order.
bool NV_Arming::servo_checks(bool report) const
{
    bool check_passed = true;
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        const SRV_Channel *c = SRV_Channels::srv_channel(i);
        const int16_t function = int16_t(c->get_function());
        if (function <= 0) {
            continue;
        }
        const unsigned number = i + 1U;
        if (c->get_output_min() > c->get_trim()) {
            check_failed(report, "SERVO%u_MIN is greater than SERVO%u_TRIM", number, number);
            check_passed = false;
        }
        if (c->get_output_max() < c->get_trim()) {
            check_failed(report, "SERVO%u_MAX is less than SERVO%u_TRIM", number, number);
            check_passed = false;
        }
        // Bit i stands for output i + 1: SERVO5 has i = 4 and is disabled when 0x10 is set.
        const bool disabled = (SRV_Channels::get_disabled_channels() & (1U << i)) != 0;
        if (disabled && !SRV_Channel::is_motor(function) && !SRV_Channel::should_e_stop(function) &&
            !disabled_channel_allowed(function)) {
            check_failed(report, "SERVO%u_FUNCTION=%u on disabled channel", number, unsigned(function));
            check_passed = false;
        }
    }
    return check_passed;
}

// Always passes; it keeps its place in the list that pre_arm_checks() runs.
bool NV_Arming::board_voltage_checks(bool report)
{
    (void)report;
    return true;
}

// Three groups in turn: storage, loop rate and terrain memory under CHECK_SYSTEM; internal errors
// and pin faults under no mask; the small peripheral libraries under CHECK_PARAMETERS. It returns
// at the first failure, so a later group is not reached until the earlier ones pass.
bool NV_Arming::system_checks(bool report)
{
    char buffer[TEXT_LEN + 1] = {};
    if (check_enabled(CHECK_SYSTEM)) {
        if (hal.storage != nullptr && !hal.storage->healthy()) {
            check_failed(CHECK_SYSTEM, report, "Param storage failed");
            return false;
        }
        if (NV_Param::get_eeprom_full()) {
            check_failed(CHECK_PARAMETERS, report, "parameter storage full");
            return false;
        }
        NV_Scheduler *scheduler = NV::scheduler();
        if (scheduler != nullptr) {
            const uint16_t loop_rate = scheduler->get_loop_rate_hz();
            const float filtered_rate = scheduler->perf_info.get_filtered_loop_rate_hz();
            // Up to a tenth below the set rate is tolerated: at 400 Hz the filtered rate may fall
            // to 360 Hz before arming is refused.
            if (filtered_rate < 0.9f * float(loop_rate)) {
                check_failed(CHECK_SYSTEM, report, "Main loop slow (%uHz < %uHz)", unsigned(filtered_rate),
                             unsigned(loop_rate));
                return false;
            }
        }
        NV_Terrain *terrain = NV::terrain();
        if (terrain != nullptr && terrain->allocation_failed()) {
            check_failed(CHECK_SYSTEM, report, "Terrain out of memory");
            return false;
        }
    }
    const NV_InternalError &internal_error = NV::internalerror();
    // Any recorded internal error blocks, with the error bits in hex, the last line and the names
    // in the message.
    if (internal_error.internal_errors != 0) {
        char names[TEXT_LEN + 1] = {};
        internal_error.errors_as_string(names, sizeof(names));
        check_failed(report, "Internal errors 0x%x l:%u %s", unsigned(internal_error.internal_errors),
                     unsigned(internal_error.last_error_line), names);
        return false;
    }
    if (hal.gpio != nullptr && !hal.gpio->arming_checks(sizeof(buffer), buffer)) {
        check_failed(report, "%s", buffer);
        return false;
    }
    if (check_enabled(CHECK_PARAMETERS)) {
        const NV_RPM *rpm = NV::rpm();
        const NV_Relay *relay = NV::relay();
        const NV_Parachute *parachute = NV::parachute();
        const NV_Button *button = NV::button();
        // The libraries share one buffer. The || stops at the first that fails, so the text
        // reported is that library's own. A library that is absent passes.
        if ((rpm != nullptr && !rpm->arming_checks(sizeof(buffer), buffer)) ||
            (relay != nullptr && !relay->arming_checks(sizeof(buffer), buffer)) ||
            (parachute != nullptr && !parachute->arming_checks(sizeof(buffer), buffer)) ||
            (button != nullptr && !button->arming_checks(sizeof(buffer), buffer))) {
            check_failed(CHECK_PARAMETERS, report, "%s", buffer);
            return false;
        }
    }
    return true;
}

// Only a mission with terrain-relative altitudes needs the database; without one, disabled terrain
// data does not block arming.
bool NV_Arming::terrain_database_required() const
{
    NV_Mission *mission = NV::mission();
    return mission != nullptr && mission->contains_terrain_alt_items();
}

bool NV_Arming::terrain_checks(bool report) const
{
    if (!check_enabled(CHECK_PARAMETERS) || !terrain_database_required()) {
        return true;
    }
    const NV_Terrain *terrain = NV::terrain();
    if (terrain == nullptr || !terrain->enabled()) {
        check_failed(CHECK_PARAMETERS, report, "terrain disabled");
        return false;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!terrain->pre_arm_checks(buffer, sizeof(buffer))) {
        check_failed(CHECK_PARAMETERS, report, "%s", buffer);
        return false;
    }
    return true;
}

// The protocol of the first driver alone decides which library is asked. Other protocols, and a
// library that was not created, pass.
bool NV_Arming::can_checks(bool report)
{
    if (!check_enabled(CHECK_SYSTEM)) {
        return true;
    }
    NV_CANManager &can = NV::can();
    if (can.get_num_drivers() == 0) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    switch (can.get_driver_type(0)) {
    case NV_CAN::Protocol::DroneCAN:
        if (can.first_dronecan() != nullptr && !can.first_dronecan()->prearm_check(buffer, sizeof(buffer))) {
            check_failed(CHECK_SYSTEM, report, "DroneCAN: %s", buffer);
            return false;
        }
        break;
    case NV_CAN::Protocol::PiccoloCAN:
        if (can.first_piccolocan() != nullptr && !can.first_piccolocan()->pre_arm_check(buffer, sizeof(buffer))) {
            check_failed(CHECK_SYSTEM, report, "PiccoloCAN: %s", buffer);
            return false;
        }
        break;
    default:
        break;
    }
    return true;
}

bool NV_Arming::visodom_checks(bool report) const
{
    const NV_VisualOdom *visual_odom = NV::visualodom();
    if (!check_enabled(CHECK_VISODOM) || visual_odom == nullptr) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!visual_odom->pre_arm_check(buffer, sizeof(buffer))) {
        check_failed(CHECK_VISODOM, report, "VisOdom: %s", buffer);
        return false;
    }
    return true;
}

bool NV_Arming::disarm_switch_checks(bool report) const
{
    const RC_Channel *c = channel_for(AUX_DISARM);
    // Only the high position blocks. A low or middle switch passes, as does a vehicle with no
    // channel for this function.
    if (c != nullptr && c->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::HIGH) {
        check_failed(report, "Disarm Switch on");
        return false;
    }
    return true;
}

// The fence judges itself, so the check mask is not consulted here. fail_msg stays null if the
// fence gives no reason, and the general text is sent then, since printing a null string with %s
// would be undefined.
bool NV_Arming::fence_checks(bool report)
{
    const SK_Fence *fence = NV::fence();
    if (fence == nullptr) {
        return true;
    }
    const char *fail_msg = nullptr;
    if (fence->pre_arm_check(fail_msg)) {
        return true;
    }
    if (fail_msg == nullptr) {
        check_failed(report, "Check fence");
    } else {
        check_failed(report, "%s", fail_msg);
    }
    return false;
}

bool NV_Arming::serial_protocol_checks(bool report)
{
    const NV_SerialManager *serial_manager = NV::serialmanager();
    // Instances count from 0, so finding number 1 means a second port is set to RC input; a single
    // one passes.
    if (serial_manager != nullptr &&
        serial_manager->find_protocol_instance(NV_SerialManager::PROTOCOL_RC_INPUT, 1) != nullptr) {
        check_failed(report, "Multiple SERIAL ports configured for RC input");
        return false;
    }
    return true;
}

// An active emergency stop blocks arming, with one exception: a channel with the combined arm and
// emergency stop function that stands low. If no channel has that function, the stop blocks.
bool NV_Arming::estop_checks(bool report)
{
    if (!SRV_Channels::get_emergency_stop()) {
        return true;
    }
    const RC_Channel *c = channel_for(AUX_ARM_EMERGENCY_STOP);
    if (c == nullptr || c->get_aux_switch_pos() != RC_Channel::AuxSwitchPos::LOW) {
        check_failed(report, "Motors Emergency Stopped");
        return false;
    }
    return true;
}

bool NV_Arming::airspeed_checks(bool report)
{
    // The airspeed library of this vehicle has no sensor to be unhealthy.
    (void)report;
    return true;
}

// --- Arm-time and mandatory checks ---------------------------------------------------

bool NV_Arming::rc_arm_checks(Method method)
{
    // These tests apply to a transmitter in use. With no valid input, or none for more than a
    // second, all of them are skipped and arming by other means is not held up. The failures found
    // are all reported, and always aloud, since this runs as part of an arming attempt.
    RC_Channels *channels = RC_Channels::get_singleton();
    if (channels == nullptr || !channels->has_valid_input() ||
        NV_HAL::millis() - channels->last_input_ms() > RC_INPUT_RECENT_MS) {
        return true;
    }
    bool check_passed = true;
    if (check_enabled(CHECK_PARAMETERS) && channels->duplicate_options_exist()) {
        check_failed(CHECK_PARAMETERS, true, "Duplicate Aux Switch Options");
        check_passed = false;
    }
    if (check_enabled(CHECK_PARAMETERS) && channels->flight_mode_channel_conflicts_with_rc_option()) {
        check_failed(CHECK_PARAMETERS, true, "Mode channel and RC%d_OPTION conflict",
                     channels->flight_mode_channel_number());
        check_passed = false;
    }
    const RCMapper *rcmap = NV::rcmap();
    if (rcmap != nullptr && !channels->option_is_enabled(RC_Channels::Option(RC_OPTION_ARMING_SKIP_CHECK_RPY))) {
        // The yaw stick is excused when arming by rudder, because the pilot is holding it over to
        // give that very command.
        const struct {
            uint8_t number;
            const char *name;
            bool excused;
        } sticks[] = {
            {rcmap->roll(), "Roll", false},
            {rcmap->pitch(), "Pitch", false},
            {rcmap->yaw(), "Yaw", method == Method::RUDDER},
        };
        for (const auto &stick : sticks) {
            // The mapper counts channels from 1 and channel() from 0, hence the step down.
            const RC_Channel *c = channels->channel(uint8_t(stick.number - 1));
            // Neutral means exactly 0 here, so any tolerance around the centre has to come from
            // the channel itself.
            if (c != nullptr && !stick.excused && c->get_control_in() != 0) {
                check_failed(CHECK_RC, true, "%s (RC%d) is not neutral", stick.name, stick.number);
                check_passed = false;
            }
        }
    }
    // The forward throttle test sits inside this condition too, so turning the throttle check off
    // drops both.
    if (rcmap != nullptr && channels->arming_check_throttle()) {
        const RC_Channel *throttle = channels->channel(uint8_t(rcmap->throttle() - 1));
        if (throttle != nullptr && throttle->get_control_in() != 0) {
            check_failed(CHECK_RC, true, "Throttle (RC%d) is not neutral", rcmap->throttle());
            check_passed = false;
        }
        const RC_Channel *forward = channel_for(AUX_VTOL_FWD_THROTTLE);
        if (forward != nullptr && forward->norm_input_ignore_trim() > VTOL_FWD_THROTTLE_ZERO) {
            check_failed(CHECK_RC, true, "VTOL Fwd Throttle is not zero");
            check_passed = false;
        }
    }
    return check_passed;
}

// Runs after the pre-arm checks have passed and stops at the first failure. The log is prepared
// last, so an attempt refused by the sticks or the GPS does not reach it.
bool NV_Arming::arm_checks(Method method)
{
    if (check_enabled(CHECK_RC) && !rc_arm_checks(method)) {
        return false;
    }
    // Refuses without sending a message from here.
    if (check_enabled(CHECK_GPS_CONFIG) && !NV::gps()->prepare_for_arming()) {
        return false;
    }
    NV_Logger *logger = NV::logger();
    if (logger != nullptr && logger->logging_present()) {
        // The log is prepared even with the logging check off; the mask only decides whether a log
        // that did not start blocks. logging_started() is read after the preparation, which may be
        // what starts it.
        logger->PrepForArming();
        if (!logger->logging_started() && check_enabled(CHECK_LOGGING)) {
            check_failed(CHECK_LOGGING, true, "Logging not started");
            return false;
        }
    }
    return true;
}

// The whole of what a forced arming must pass. Neither test can be switched off by the check mask,
// and both run so that both are reported.
bool NV_Arming::mandatory_checks(bool report)
{
    bool passed = rc_in_calibration_check(report);
    passed &= serial_protocol_checks(report);
    return passed;
}

// --- Arming and disarming ------------------------------------------------------------

void NV_Arming::Log_Write_Arm(bool forced, Method method)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // is_armed() is read as the record is made, so arm() sets the flag before calling this. The
    // values are given by position and must follow the order of the fields in log_Arm_Disarm.
    const log_Arm_Disarm pkt{
        LOG_PACKET_HEADER_INIT(LOG_ARM_DISARM_MSG), NV_HAL::micros64(), uint8_t(is_armed()), get_enabled_checks(),
        uint8_t(forced), uint8_t(method),
    };
    logger->WriteCriticalBlock(&pkt, sizeof(pkt));
    logger->Write_Event(LOG_EVENT_ARMED);
}

void NV_Arming::Log_Write_Disarm(bool forced, Method method)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The field for the enabled checks is written as 0 at disarming. disarm() clears the armed
    // flag first, so the state recorded is the new one.
    const log_Arm_Disarm pkt{
        LOG_PACKET_HEADER_INIT(LOG_ARM_DISARM_MSG), NV_HAL::micros64(), uint8_t(is_armed()), 0, uint8_t(forced),
        uint8_t(method),
    };
    logger->WriteCriticalBlock(&pkt, sizeof(pkt));
    logger->Write_Event(LOG_EVENT_DISARMED);
}

// Returns true only if this call armed the vehicle. Asked again while armed it returns false and
// changes nothing, not even the recorded method.
bool NV_Arming::arm(Method method, bool with_checks)
{
    if (armed) {
        return false;
    }
    // Makes the reports of this attempt begin with "Arm: " in place of "PreArm: ".
    checks_running = true;
    // The && keeps arm_checks() from running after a pre-arm failure, so no log is prepared for an
    // attempt already lost. Without checks only the mandatory ones decide.
    const bool checks_passed = with_checks ? (pre_arm_checks(true) && arm_checks(method)) : mandatory_checks(true);
    if (checks_passed) {
        armed = true;
        _last_arm_method = method;
        // The logger counts the vehicle armed before the record: a log that only runs
        // while armed (it opened for this arming) takes it as its first event.
        if (NV_Logger *logger = NV::logger()) {
            logger->set_vehicle_armed(true);
        }
        Log_Write_Arm(!with_checks, method);
    } else if (NV_Logger *logger = NV::logger()) {
        logger->arming_failure();
    }
    // Cleared on both paths before the early return below; left set, later reports from update()
    // would carry the wrong prefix.
    checks_running = false;
    if (!armed) {
        return false;
    }
    // A forced arming gives no warning here; this is for a checked arming whose mask left nothing
    // enabled.
    if (with_checks && get_enabled_checks() == 0) {
        gcs().send_text(MAV_SEVERITY_WARNING, "Warning: Arming Checks Disabled");
    }
    if (NV_Terrain *terrain = NV::terrain()) {
        terrain->set_reference_location();
    }
    SK_Fence *fence = NV::fence();
    // disarm() tests the same setting, so a fence switched on here is switched off again at the
    // end of the flight. Other settings leave the fence as it is in both places.
    if (fence != nullptr && fence->auto_enabled() == SK_Fence::AutoEnable::ENABLE_ON_ARMING) {
        fence->enable(true);
        gcs().send_text(MAV_SEVERITY_INFO, "Fence: auto-enabled");
    }
    return true;
}

// A disarm that a failure caused keeps the log going, so that what follows is recorded;
// the pilot's own and the ordinary ends of a flight let it close.
void NV_Arming::check_forced_logging(Method method)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const uint8_t m = uint8_t(method);
    // The listed methods are settled first, since many of them lie in the range that would
    // otherwise keep the log going. Method 8 is listed and lets the log close; 9 is not, lies
    // between 5 and 34, and keeps it going; 3 falls under the first range below and lets it close.
    // An unlisted method above 34, such as 36, leaves the logger's setting as it was.
    switch (m) {
    case 8:
    case 13:
    case 14:
    case 17:
    case 22:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
    case 35:
    case 100:
        logger->set_long_log_persist(false);
        return;
    default:
        break;
    }
    if (m <= 4) {
        logger->set_long_log_persist(false);
    } else if (m <= 34) {
        logger->set_long_log_persist(true);
    }
}

// Returns false if the vehicle was not armed. Nothing is checked here: with_checks only decides
// whether the log record is marked as forced.
bool NV_Arming::disarm(Method method, bool with_checks)
{
    if (!armed) {
        return false;
    }
    // Cleared before the record is written, because Log_Write_Disarm() reads the state through
    // is_armed().
    armed = false;
    _last_disarm_method = method;
    Log_Write_Disarm(!with_checks, method);
    check_forced_logging(method);
    NV_BoardConfig *board_config = NV::boardConfig();
    // The option is bit 3, so a setting of 8 or 9 forces the safety on and a setting of 1 does
    // not.
    if (board_config != nullptr && (board_config->get_safety_button_options() & SAFETY_OPTION_SAFETY_ON_DISARM) != 0) {
        hal.rcout->force_safety_on();
    }
    SK_Fence *fence = NV::fence();
    if (fence != nullptr && fence->auto_enabled() == SK_Fence::AutoEnable::ENABLE_ON_ARMING) {
        fence->enable(false);
    }
    return true;
}

namespace NV {

// Dereferences the instance without a test, so the NV_Arming object must have been constructed
// before the first call.
NV_Arming &arming()
{
    return *NV_Arming::get_singleton();
}

}  // namespace NV
