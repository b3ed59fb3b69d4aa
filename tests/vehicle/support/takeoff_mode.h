// A mode a test puts the vehicle in to fly the autonomous takeoff the mission modes
// share: armed on the ground, `start` climbs to a height above the origin with the
// horizontal position held from WP_NAVALT_MIN up.
#pragma once

#include "vehicle/raviri.h"

namespace vehicle_test {

class AutoTakeoffMode : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::GUIDED; }
    bool init(bool) override
    {
        pos_control->init_xy_controller();
        pos_control->init_z_controller();
        auto_yaw.set_mode(AutoYaw::Mode::Hold);
        return true;
    }
    void run() override { auto_takeoff.run(); }
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool is_autopilot() const override { return true; }
    bool is_taking_off() const override { return !auto_takeoff.complete; }
    const char *name() const override { return "GUIDED"; }
    const char *name4() const override { return "GUID"; }

    // Takes off to `alt_cm` above the origin.
    void start(float alt_cm)
    {
        auto_takeoff.start(alt_cm, false);
        raviri.set_auto_armed(true);
    }
};

}  // namespace vehicle_test
