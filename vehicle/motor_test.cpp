/*
 * Spins motors one after another on a ground station's command, for bench checks and for
 * calibrating the compass against motor interference. A command is range-checked and passed to
 * start(), which runs the vehicle checks, arms the motors and stores the settings; output() must
 * then be called repeatedly to drive the motor, time the pauses and step to the next one. The flag
 * raviri.ap.motor_test marks a running test, and stop() undoes what start() changed.
 */
#include "vehicle/motor_test.h"

#include <algorithm>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"
#include "io/notify/notify.h"
#include "io/srv_channel/srv_channels.h"
#include "vehicle/raviri.h"

namespace {

constexpr uint32_t MOTOR_TEST_START_DELAY_MS = 3000;
constexpr uint32_t MOTOR_TEST_OUTPUT_DELAY_MS = 2000;
constexpr float MOTOR_TEST_TIMEOUT_MAX_S = 600.0f;
// A pulse outside this range is no throttle an ESC should be sent.
constexpr int16_t MOTOR_TEST_PWM_MIN = 800;
constexpr int16_t MOTOR_TEST_PWM_MAX = 2200;
constexpr uint8_t TEXT_LEN = 50;

// The failsafes a bench test would trip: off in memory while it runs, then back from
// storage.
void suspend_failsafes()
{
    raviri.g.failsafe_throttle.set(0);
    raviri.g.failsafe_gcs.set(0);
    raviri.g.fs_ekf_action.set(0);
}

void restore_failsafes()
{
    raviri.g.failsafe_throttle.load();
    raviri.g.failsafe_gcs.load();
    raviri.g.fs_ekf_action.load();
}

// Guards the casts to uint8_t, as converting an out-of-range float is undefined in C++. NaN fails
// both comparisons and is refused too.
bool fits_u8(float value)
{
    return value >= 0.0f && value <= 255.0f;
}

}  // namespace

MAV_RESULT MotorTest::handle_command(const GCS_MAVLINK &gcs_chan, const mavlink_command_int_t &packet)
{
    if (!fits_u8(packet.param1) || !fits_u8(packet.param2) || packet.x < 0 || packet.x > 255) {
        return MAV_RESULT_DENIED;
    }
    return start(gcs_chan, uint8_t(packet.param1), uint8_t(packet.param2), packet.param3, packet.param4,
                 uint8_t(packet.x));
}

// Runs the checks in order and reports the first that fails to the requesting link, prefixed with
// mode_name.
bool MotorTest::motor_control_check(const GCS_MAVLINK &gcs_chan, bool check_rc, const char *mode_name)
{
    if (!raviri.ap.initialised) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: Board initialising", mode_name);
        return false;
    }
    char failure[TEXT_LEN + 1] = {};
    if (!raviri.motors->motor_test_checks(sizeof(failure), failure)) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: %s", mode_name, failure);
        return false;
    }
    // Skipped when check_rc is false, as for a test with a fixed PWM value, which does not use the
    // sticks.
    if (check_rc && !raviri.arming.rc_calibration_checks(false)) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: RC not calibrated", mode_name);
        return false;
    }
    if (!raviri.ap.land_complete) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: vehicle not landed", mode_name);
        return false;
    }
    if (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: Safety switch", mode_name);
        return false;
    }
    if (SRV_Channels::get_emergency_stop()) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s: Motor Emergency Stopped", mode_name);
        return false;
    }
    return true;
}

MAV_RESULT MotorTest::start(const GCS_MAVLINK &gcs_chan, uint8_t motor_seq, uint8_t throttle_type,
                            float throttle_value, float timeout_sec, uint8_t motor_count)
{
    // A command during a running test skips the checks and arming; it only replaces the settings
    // below and restarts the time.
    if (!raviri.ap.motor_test) {
        if (!motor_control_check(gcs_chan, ThrottleType(throttle_type) != ThrottleType::PWM, "Motor Test")) {
            return MAV_RESULT_FAILED;
        }
        gcs_chan.send_text(MAV_SEVERITY_INFO, "starting motor test");
        raviri.ap.motor_test = true;
        EXPECT_DELAY_MS(MOTOR_TEST_START_DELAY_MS);
        if (!raviri.motors->armed()) {
            raviri.motors->output_min();
            raviri.motors->armed(true);
            hal.util->set_soft_armed(true);
        }
        suspend_failsafes();
        NV_Notify::flags.esc_cal_or_motor_test = true;
    }
    _start_ms = NV_HAL::millis();
    // A negative or unreadable timeout runs no time at all.
    _timeout_ms = timeout_sec > 0.0f ? uint32_t(std::min(timeout_sec, MOTOR_TEST_TIMEOUT_MAX_S) * 1000.0f) : 0;
    _seq = motor_seq;
    // A count of 0 means one motor, which also keeps the countdown in output() from starting at
    // zero.
    _count = motor_count == 0 ? 1 : motor_count;
    _throttle_type = ThrottleType(throttle_type);
    _throttle_value = throttle_value;
    // The compass calibration starts by reading the field with the motors off, which
    // waits; that is left to the first output pass, outside the link's receive.
    _compass_cal_pending = _throttle_type == ThrottleType::COMPASS_CAL;
    return MAV_RESULT_ACCEPTED;
}

// Gives the pulse for this pass. The 0 returned for a percentage above 100 or an unknown type lies
// outside the range output() accepts, so it ends the test.
int16_t MotorTest::test_pwm()
{
    const NV_MotorsMultiraviri &motors = *raviri.motors;
    switch (_throttle_type) {
    case ThrottleType::PWM:
        return float_to_int16(_throttle_value);
    case ThrottleType::PILOT:
        return raviri.channel_throttle->get_radio_in();
    case ThrottleType::COMPASS_CAL:
        // Smooths the battery voltage, which sags under load: from 12.0 V, a reading of 11.0 V
        // moves it only to 11.9 V.
        _voltage = _voltage * 0.9f + raviri.battery.voltage() * 0.1f;
        raviri.compass.per_motor().set_voltage(_voltage);
        raviri.compass.per_motor().calibration_update();
        // The calibration's throttle is a percentage too.
        [[fallthrough]];
    case ThrottleType::PERCENT:
        if (_throttle_value > 100.0f) {
            return 0;
        }
        // Maps the percentage linearly onto the output range: with 1000 to 2000, 30 percent gives
        // 1300.
        return float_to_int16(float(motors.get_pwm_output_min()) +
                              float(motors.get_pwm_output_max() - motors.get_pwm_output_min()) * _throttle_value * 0.01f);
    }
    return 0;
}

void MotorTest::output()
{
    if (!raviri.ap.motor_test) {
        return;
    }
    EXPECT_DELAY_MS(MOTOR_TEST_OUTPUT_DELAY_MS);
    NV_MotorsMultiraviri &motors = *raviri.motors;
    // Runs once, before any motor turns, since the calibration needs the field without motor
    // current as its reference.
    if (_compass_cal_pending) {
        _compass_cal_pending = false;
        motors.output_min();
        raviri.compass.per_motor().calibration_start();
        _compass_cal_running = true;
        _voltage = raviri.battery.voltage();
        // The first motor's time starts after the wait.
        _start_ms = NV_HAL::millis();
        return;
    }
    const uint32_t elapsed_ms = NV_HAL::millis() - _start_ms;
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps.
    if (elapsed_ms < _timeout_ms) {
        const int16_t pwm = test_pwm();
        if (pwm < MOTOR_TEST_PWM_MIN || pwm > MOTOR_TEST_PWM_MAX) {
            stop();
            return;
        }
        motors.output_test_seq(_seq, pwm);
        return;
    }
    if (_count < 2) {
        stop();
        return;
    }
    // The pause between motors is half the run time: with 2000 ms, the motor turns until 2000,
    // rests until 3000, and then the next one starts.
    if (elapsed_ms < _timeout_ms + _timeout_ms / 2) {
        motors.output_min();
        return;
    }
    // The pause is over: the next motor.
    _start_ms = NV_HAL::millis();
    _seq++;
    _count--;
    // The motors may have been disarmed in the meantime, and the next one would then not turn.
    if (!motors.armed()) {
        motors.output_min();
        motors.armed(true);
    }
}

void MotorTest::stop()
{
    // Makes repeated calls harmless: without a running test nothing is disarmed and no parameter
    // is reloaded.
    if (!raviri.ap.motor_test) {
        return;
    }
    raviri._gcs.send_text(MAV_SEVERITY_INFO, "finished motor test");
    raviri.ap.motor_test = false;
    raviri.motors->armed(false);
    hal.util->set_soft_armed(false);
    _start_ms = 0;
    _timeout_ms = 0;
    restore_failsafes();
    // The compass calibration ends with the test, whatever throttle type a last restart set.
    if (_compass_cal_running) {
        raviri.compass.per_motor().calibration_end();
    }
    _compass_cal_pending = false;
    _compass_cal_running = false;
    NV_Notify::flags.esc_cal_or_motor_test = false;
}
