#pragma once

#include "core/math/vector3.h"

// The takeoffs the modes share: the pilot's (a climb demanded on the ground with the
// height-holding modes, or a ground station's takeoff in them) and the autonomous one of
// the modes that fly missions. Each runs inside its caller mode's `run`, once per pass.

// The pilot takeoff: ramps the throttle up until the vehicle leaves the ground, then
// climbs to the requested height at the pilot's climb rate.
class PilotTakeoff {
public:
    // Starts a takeoff `alt_cm` above the vertical controller's present target.
    void start(float alt_cm);
    // Ends it; a throttle above the non-takeoff throttle means the vehicle is airborne.
    void stop();
    // Whether this climb rate starts a takeoff: on the ground, climbing, motors spooled up.
    bool triggered(float target_climb_rate) const;
    // One pass of a running takeoff; `pilot_climb_rate_cm` is the climb it flies at.
    void do_pilot_takeoff(float &pilot_climb_rate_cm);
    bool running() const { return _running; }
    // The vertical target (cm above the origin) the takeoff started from.
    float start_alt_cm() const { return _start_alt_cm; }

private:
    bool _running = false;
    float _start_alt_cm = 0.0f;
    float _complete_alt_cm = 0.0f;
};

// The autonomous takeoff: the same ramp on the ground, then a vertical climb to the
// complete altitude with the horizontal position held (not below the no-navigation
// altitude of WP_NAVALT_MIN).
class AutoTakeoff {
public:
    void start(float complete_alt_cm, bool terrain_alt);
    void run();
    // The horizontal target and the final height once complete; false before.
    bool get_position(Vector3f &pos) const;

    bool complete = false;

private:
    // The no-navigation altitude from the present height.
    void refresh_no_nav_alt();
    void check_completion(float target_alt_cm);

    bool _no_nav_active = false;
    float _no_nav_alt_cm = 0.0f;
    float _complete_alt_cm = 0.0f;
    bool _terrain_alt = false;
    Vector3f _complete_pos;
};

namespace takeoff_ramp {

// One pass of the throttle ramp on the ground (loop period / TKOFF_SLEW_TIME per pass,
// with angle boost) with the vertical controller started afresh; true once the vehicle
// should count as airborne by the throttle or the measured lift.
bool ramp_throttle();

}  // namespace takeoff_ramp
