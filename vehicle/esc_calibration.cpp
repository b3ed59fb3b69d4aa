/*
 * Calibrates the throttle range of the ESCs at boot, before normal running. The saved setting
 * carries the procedure across a restart: a high throttle at one boot stores the request, and a
 * high throttle at the next carries it out. passthrough() and automatic() both begin with setup()
 * and then loop until the power is cut, so they read the radio, drive the outputs and update the
 * notifications themselves.
 */
#include "vehicle/esc_calibration.h"

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "io/notify/notify.h"
#include "io/srv_channel/srv_channels.h"
#include "vehicle/raviri.h"

namespace {

// The throttle control value (0..1000) that counts as high at boot.
constexpr int16_t ESC_CAL_THROTTLE_HIGH = 950;
// With the 20 ms wait this allows about 2 s for a receiver to appear.
constexpr uint8_t RADIO_WAIT_TRIES = 100;
constexpr uint16_t RADIO_WAIT_MS = 20;
constexpr uint32_t NOTIFY_PERIOD_MS = 20;
constexpr uint32_t SAFETY_REMINDER_MS = 5000;
constexpr uint32_t AUTO_FULL_THROTTLE_MS = 5000;
constexpr uint16_t PASSTHROUGH_PERIOD_MS = 3;
constexpr uint16_t RESTART_WAIT_MS = 5;
constexpr uint16_t ESC_CAL_RATE_HZ = 50;

}  // namespace

void EscCalibration::startup_check()
{
    if (raviri.motors->get_pwm_type() == NV_Motors::PWM_TYPE_BRUSHED) {
        return;
    }
    wait_for_radio();
    NV_Int8 &setting = raviri.g.esc_calibrate;
    if (!raviri.arming.rc_calibration_checks(true)) {
        // Without a usable radio calibration the throttle reading means nothing, so a pending
        // request is dropped. A disabled setting stays disabled, and nothing is written if the
        // value is already right.
        if (Setting(setting.get()) != Setting::CHECK_AT_BOOT && Setting(setting.get()) != Setting::DISABLED) {
            setting.set_and_save(int8_t(Setting::CHECK_AT_BOOT));
        }
        return;
    }
    const bool throttle_high = raviri.channel_throttle->get_control_in() >= ESC_CAL_THROTTLE_HIGH;
    switch (Setting(setting.get())) {
    case Setting::CHECK_AT_BOOT:
        if (!throttle_high) {
            return;
        }
        setting.set_and_save(int8_t(Setting::THROTTLE_HIGH_AT_BOOT));
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "ESC calibration: Restart board");
        // Held here on purpose: the ESCs have to be powered up again with the throttle high, so
        // the boot does not go on.
        for (;;) {
            notify();
            hal.scheduler->delay(RESTART_WAIT_MS);
        }
    case Setting::THROTTLE_HIGH_AT_BOOT:
        if (!throttle_high) {
            setting.set_and_save(int8_t(Setting::CHECK_AT_BOOT));
            return;
        }
        // Does not return, so control never runs on into the next case. The same holds for the two
        // calls after it.
        passthrough();
    case Setting::PASSTHROUGH:
        passthrough();
    case Setting::AUTO:
        automatic();
    case Setting::DISABLED:
        return;
    }
    // Reached only with a stored value that matches none of the cases, which is put back to the
    // default check.
    setting.set_and_save(int8_t(Setting::CHECK_AT_BOOT));
}

// Returns after the last try even with no receiver; startup_check() goes on to test the radio
// calibration.
void EscCalibration::wait_for_radio()
{
    for (uint8_t i = 0; i < RADIO_WAIT_TRIES; i++) {
        raviri.read_radio();
        if (raviri.ap.receiver_seen) {
            return;
        }
        hal.scheduler->delay(RADIO_WAIT_MS);
    }
}

void EscCalibration::passthrough()
{
    raviri._gcs.send_text(MAV_SEVERITY_INFO, "ESC calibration: Passing pilot throttle to ESCs");
    setup();
    for (;;) {
        notify();
        raviri.read_radio();
        hal.scheduler->delay(PASSTHROUGH_PERIOD_MS);
        pass_throttle(float(raviri.channel_throttle->get_control_in()) * 0.001f);
    }
}

void EscCalibration::automatic()
{
    raviri._gcs.send_text(MAV_SEVERITY_INFO, "ESC calibration: Auto calibration");
    setup();
    // Taken after setup(), so waiting for the safety switch does not eat into the 5 s of full
    // throttle.
    const uint32_t start_ms = NV_HAL::millis();
    while (NV_HAL::millis() - start_ms < AUTO_FULL_THROTTLE_MS) {
        notify();
        hal.scheduler->delay(PASSTHROUGH_PERIOD_MS);
        pass_throttle(1.0f);
    }
    for (;;) {
        notify();
        hal.scheduler->delay(PASSTHROUGH_PERIOD_MS);
        pass_throttle(0.0f);
    }
}

// Prepares the outputs and blocks until the safety switch is released.
void EscCalibration::setup()
{
    // Saved before anything else because the callers never return: whenever the power is cut, the
    // next boot starts with the ordinary check.
    raviri.g.esc_calibrate.set_and_save(int8_t(Setting::CHECK_AT_BOOT));
    NV_MotorsMultiraviri &motors = *raviri.motors;
    const int8_t pwm_type = motors.get_pwm_type();
    const bool normal_rate = pwm_type == NV_Motors::PWM_TYPE_NORMAL || pwm_type == NV_Motors::PWM_TYPE_PWM_RANGE;
    motors.set_update_rate(normal_rate ? uint16_t(raviri.g.rc_speed.get()) : ESC_CAL_RATE_HZ);
    raviri.BoardConfig.init_safety();
    uint32_t reminded_ms = 0;
    while (hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_DISARMED) {
        const uint32_t now_ms = NV_HAL::millis();
        // Zero means not yet reminded, so the first message goes out at once.
        if (reminded_ms == 0 || now_ms - reminded_ms > SAFETY_REMINDER_MS) {
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "ESC calibration: Push safety switch");
            reminded_ms = now_ms;
        }
        notify();
        hal.scheduler->delay(PASSTHROUGH_PERIOD_MS);
    }
    motors.armed(true);
    SRV_Channels::enable_by_mask(motors.get_motor_mask());
    hal.util->set_soft_armed(true);
}

void EscCalibration::pass_throttle(float throttle)
{
    // Cork and push hold the motor outputs back and send them together.
    SRV_Channels::cork();
    raviri.motors->set_throttle_passthrough_for_esc_calibration(throttle);
    SRV_Channels::push();
}

void EscCalibration::notify()
{
    NV_Notify::flags.esc_cal_or_motor_test = true;
    const uint32_t now_ms = NV_HAL::millis();
    // The callers loop about every 3 ms, so the update runs on roughly every seventh call.
    if (now_ms - _last_notify_ms > NOTIFY_PERIOD_MS) {
        _last_notify_ms = now_ms;
        raviri.notify.update();
    }
}
