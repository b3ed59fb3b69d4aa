#pragma once

#include <stdint.h>

#include "platform/mavlink/mavlink.h"

class GCS_MAVLINK;

// The ground station's motor test: one motor after another at a throttle for a time,
// with a pause between, on a landed vehicle with its failsafes suspended.
class MotorTest {
public:
    // DO_MOTOR_TEST's throttle types.
    enum class ThrottleType : uint8_t { PERCENT = 0, PWM = 1, PILOT = 2, COMPASS_CAL = 3 };

    // DO_MOTOR_TEST: motor (from 1), throttle type, throttle, timeout (s) and number of
    // motors; values no 8-bit field can hold are refused.
    MAV_RESULT handle_command(const GCS_MAVLINK &gcs_chan, const mavlink_command_int_t &packet);
    // Starts a test (or restarts a running one with the new values); the result for the
    // command's acknowledgement.
    MAV_RESULT start(const GCS_MAVLINK &gcs_chan, uint8_t motor_seq, uint8_t throttle_type, float throttle_value,
                     float timeout_sec, uint8_t motor_count);
    // Every pass while a test runs, in place of the flight mode's output.
    void output();
    void stop();

    // The time each motor runs, ms.
    uint32_t timeout_ms() const { return _timeout_ms; }

    // Whether the motors may be driven from the ground station; the reason goes to that
    // channel as "<mode_name>: <reason>".
    static bool motor_control_check(const GCS_MAVLINK &gcs_chan, bool check_rc, const char *mode_name);

private:
    // The pulse for this pass, 0 when the test cannot go on.
    int16_t test_pwm();

    uint32_t _start_ms = 0;
    uint32_t _timeout_ms = 0;
    uint8_t _seq = 0;
    uint8_t _count = 0;
    ThrottleType _throttle_type = ThrottleType::PERCENT;
    float _throttle_value = 0.0f;
    // The battery voltage the per-motor compass calibration scales by, smoothed.
    float _voltage = 0.0f;
    // The per-motor compass calibration: to start at the next output pass, running.
    bool _compass_cal_pending = false;
    bool _compass_cal_running = false;
};
