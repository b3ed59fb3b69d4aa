#pragma once

#include "vehicle/mode.h"

// The pilot's sticks as lean angles and a yaw rate, with the pilot's throttle.
class ModeStabilize : public Mode {
public:
    using Mode::Mode;

    Number mode_number() const override { return Number::STABILIZE; }
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return true; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool allows_save_trim() const override { return true; }
    bool allows_autotune() const override { return true; }
    bool allows_flip() const override { return true; }
    const char *name() const override { return "STABILIZE"; }
    const char *name4() const override { return "STAB"; }
};
