#pragma once

#include "vehicle/mode.h"

// Orbits a centre one radius ahead of where it was entered, facing the centre; with
// CIRCLE_OPTIONS bit 0 the pitch stick changes the radius and the roll stick the rate.
class ModeCircle : public Mode {
public:
    using Mode::Mode;

    // The fastest rate the roll stick sets, deg/s either way.
    static constexpr float PILOT_RATE_MAX_DEGS = 90.0f;

    Number mode_number() const override { return Number::CIRCLE; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    bool is_autopilot() const override { return true; }
    const char *name() const override { return "CIRCLE"; }
    const char *name4() const override { return "CIRC"; }
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;

    // The rate the roll stick asks for (deg/s), from the controller's rate setting and its
    // present angular rate; `changing` is whether the stick was already changing it.
    static float pilot_rate(float setting_degs, float current_degs, float change_degs, bool changing);

private:
    void set_limits();
    // The pilot's changes of the radius and of the rate.
    void pilot_changes();

    bool _speed_changing = false;
};
