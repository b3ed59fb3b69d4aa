#pragma once

#include <stdint.h>

// The ESC calibration at boot: with ESC_CALIBRATION set (or the throttle high at boot,
// which arms it for the next boot), the pilot's throttle, or a full-then-zero sequence, is
// passed straight to the ESCs. Both never return: the board must be restarted.
class EscCalibration {
public:
    // ESC_CALIBRATION.
    enum class Setting : int8_t {
        CHECK_AT_BOOT = 0,
        THROTTLE_HIGH_AT_BOOT = 1,
        PASSTHROUGH = 2,
        AUTO = 3,
        DISABLED = 9,
    };

    // At start-up, once the motors and the radio are set up.
    void startup_check();

private:
    [[noreturn]] void passthrough();
    [[noreturn]] void automatic();
    // ESC_CALIBRATION back to 0, the outputs at the ESCs' rate, the safety switch pushed,
    // the motors armed.
    void setup();
    void notify();
    // Waits for the first radio frame, at most two seconds.
    void wait_for_radio();
    // One throttle (0..1) on every motor output, as one batch.
    void pass_throttle(float throttle);

    uint32_t _last_notify_ms = 0;
};
