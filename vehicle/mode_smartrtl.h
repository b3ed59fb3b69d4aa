#pragma once

#include "core/math/vector3.h"
#include "vehicle/mode_rtl.h"

// Flies back along the path the SmartRTL store recorded, then descends or lands as RTL
// does.
class ModeSmartRTL : public ModeRTL {
public:
    using ModeRTL::ModeRTL;

    enum class SubMode : uint8_t {
        WaitForPathCleanup = 0,
        PathFollow = 1,
        PreLandPosition = 2,
        Descend = 3,
        LandFinal = 4,
    };

    Number mode_number() const override { return Number::SMARTRTL; }
    bool init(bool ignore_checks) override;
    void exit() override;
    void run() override;
    bool requires_terrain_failsafe() const override { return true; }
    const char *name() const override { return "SMARTRTL"; }
    const char *name4() const override { return "SRTL"; }
    bool is_landing() const override { return _smart_state == SubMode::LandFinal; }
    bool use_pilot_yaw() const override;
    bool get_wp(Location &destination) const override;

    // The path store's feed (a scheduler task): the position while armed outside SmartRTL.
    void save_position();

    SubMode smart_state() const { return _smart_state; }

private:
    void wait_cleanup_run();
    void path_follow_run();
    void pre_land_position_run();
    // The next point of the path, or the pre-landing position once none is left.
    void fly_to_next_point();
    void enter_pre_land_position();

    SubMode _smart_state = SubMode::WaitForPathCleanup;
    uint32_t _path_follow_last_pop_fail_ms = 0;
    Vector3f _dest_ned_backup;
};
