#pragma once

#include "vehicle/mode.h"

// Holds position with the loiter controller; the sticks ask for horizontal
// accelerations, the throttle for a climb rate, the yaw stick for a turn rate.
class ModeLoiter : public Mode {
public:
    using Mode::Mode;

    Number mode_number() const override { return Number::LOITER; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool has_user_takeoff(bool) const override { return true; }
    bool allows_autotune() const override { return true; }
    const char *name() const override { return "LOITER"; }
    const char *name4() const override { return "LOIT"; }
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;
    float crosstrack_error() const override;

    // Precision loiter: with the switch on, a held precision-landing target and the
    // sticks left alone, Loiter holds over the target instead of its own target.
    void set_precision_loiter_enabled(bool enabled) { _precision_loiter_enabled = enabled; }
    bool do_precision_loiter();
    void precision_loiter_xy();

private:
    // The sticks' lean angles as the loiter controller's pilot acceleration; cleared in a
    // radio failsafe.
    void set_pilot_acceleration();

    bool _precision_loiter_enabled = false;
    // Precision loiter steered the vehicle in the last flying pass.
    bool _precision_loiter_active = false;
};
