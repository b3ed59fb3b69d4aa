#pragma once

#include "core/location/location.h"
#include "vehicle/mode.h"

// Return to launch: climb to the return altitude, fly home (or to the best rally point),
// loiter there, then descend to RTL_ALT_FINAL or land and disarm.
class ModeRTL : public Mode {
public:
    using Mode::Mode;

    enum class SubMode : uint8_t {
        Starting = 0,
        InitialClimb = 1,
        ReturnLeg = 2,
        LoiterAtHome = 3,
        FinalDescent = 4,
        Landing = 5,
    };

    Number mode_number() const override { return Number::RTL; }
    bool init(bool ignore_checks) override;
    void run() override { run(true); }
    // One pass; `disarm_on_land` disarms once landed (a mission's return does not).
    void run(bool disarm_on_land);
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    bool is_autopilot() const override { return true; }
    bool requires_terrain_failsafe() const override { return true; }
    const char *name() const override { return "RTL"; }
    const char *name4() const override { return "RTL "; }
    bool is_landing() const override { return _state == SubMode::Landing; }
    bool use_pilot_yaw() const override;
    bool get_wp(Location &destination) const override;
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;
    float crosstrack_error() const override;
    bool set_speed_xy(float speed_xy_cms) override;
    bool set_speed_up(float speed_up_cms) override;
    bool set_speed_down(float speed_down_cms) override;

    SubMode state() const { return _state; }
    bool state_complete() const { return _state_complete; }
    // The altitude the return flies at (cm, in the return target's frame).
    const Location &return_target() const { return _path.return_target; }
    // Back to the start of the return with terrain following off: terrain data is missing.
    void restart_without_terrain();

protected:
    // The starts and runs SmartRTL reuses for its descent and landing.
    void descent_start();
    void descent_run();
    void land_start();
    void land_run(bool disarm_on_land);
    // SmartRTL sets the descent's altitude from RTL_ALT_FINAL.
    void set_descent_target_alt(int32_t alt_cm) { _path.descent_target.set_alt_cm(alt_cm, Location::AltFrame::ABOVE_HOME); }
    // Runs the waypoint controller with the vertical one and the heading.
    void run_wp_and_z_controllers();

private:
    struct Path {
        Location origin_point;
        Location climb_target;
        Location return_target;
        Location descent_target;
        bool land;
    };

    void build_path();
    void compute_return_target();
    // The altitude frame of the return target by RTL_ALT_TYPE and the terrain sources;
    // sets `current_alt_cm` to the height in that frame.
    Location::AltFrame return_alt_frame(int32_t &current_alt_cm);
    void climb_start();
    void return_start();
    void loiterathome_start();
    void climb_return_run();
    void loiterathome_run();

    SubMode _state = SubMode::Starting;
    bool _state_complete = false;
    Path _path{};
    uint32_t _loiter_start_time_ms = 0;
    bool _terrain_following_allowed = false;
};
