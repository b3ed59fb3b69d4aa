#pragma once

#include "vehicle/mode.h"

// Stabilize's lean angles and yaw with the height held: the throttle stick asks for a
// climb rate, mid-stick holds.
class ModeAltHold : public Mode {
public:
    using Mode::Mode;

    Number mode_number() const override { return Number::ALT_HOLD; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool has_user_takeoff(bool must_navigate) const override { return !must_navigate; }
    bool allows_autotune() const override { return true; }
    bool allows_flip() const override { return true; }
    const char *name() const override { return "ALT_HOLD"; }
    const char *name4() const override { return "ALTH"; }
};
