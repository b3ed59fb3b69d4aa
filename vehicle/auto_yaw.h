#pragma once

#include <stdint.h>

#include "control/attitude/attitude_control.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"

struct Location;

// The arithmetic of the shared yaw controller, apart from the vehicle.
namespace auto_yaw_steps {

// The heading change (cd) of a fixed heading `angle_cd` from the present yaw angle:
// direction 0 takes the shorter way, +1 turns clockwise and -1 anticlockwise, even the
// long way round.
float fixed_yaw_offset_cd(float angle_cd, float yaw_angle_cd, int8_t direction);
// The turn rate (cd/s) of a fixed heading: the requested one (deg/s) when positive, never
// faster than the attitude controller's slew limit (deg/s).
float fixed_yaw_slew_cds(float turn_rate_ds, float slew_max_ds);
// One slewed step of `dt` seconds taken out of `offset_cd`; returns the step.
float take_slew_step(float &offset_cd, float dt, float slew_rate_cds);
// The direction of travel (cd, 0..36000) for a velocity (cm/s, north-east) faster than
// 1 m/s; else `last_cd`.
float look_ahead_yaw_cd(const Vector2f &velocity_cms, float last_cd);

}  // namespace auto_yaw_steps

// Where the nose points while a mode controls the position. One object serves every mode;
// its behaviour persists across mode changes, so each mode sets the one it needs.
class AutoYaw {
public:
    enum class Mode : uint32_t {
        Hold = 0,
        NextWaypoint = 1,
        RegionOfInterest = 2,
        FixedHeading = 3,
        LookAhead = 4,
        ArmingHeading = 5,
        AngleAndRate = 6,
        Rate = 7,
        CircleCentre = 8,
        PilotRate = 9,
        Weathervane = 10,
    };

    // The behaviour of WP_YAW_BEHAVIOR (`rtl`: for a return home).
    Mode default_mode(bool rtl) const;
    void set_mode(Mode mode);
    void set_mode_to_default(bool rtl) { set_mode(default_mode(rtl)); }
    void set_fixed_yaw(float angle_deg, float turn_rate_ds, int8_t direction, bool relative);
    void set_yaw_angle_rate(float angle_deg, float rate_ds);
    void set_roi(const Location &roi_location);
    void set_rate(float rate_cds);
    bool reached_fixed_yaw_target() const;

    float yaw_cd();
    float rate_cds();
    // The heading of this pass, with the pilot's yaw stick taking over when the mode lets it.
    SK_AttitudeControl::HeadingCommand get_heading();
    Mode mode() const { return _mode; }
    // While the mode allows it, the weathervane's yaw rate turns the nose into the wind;
    // when it stops, the behaviour before it returns.
    void update_weathervane(int16_t pilot_yaw_cds);

private:
    float roi_yaw() const;
    float look_ahead_yaw();
    // The seconds since the last angle step, and the step's time stamped.
    float step_dt();

    Mode _mode = Mode::NextWaypoint;
    Mode _last_mode = Mode::NextWaypoint;
    Vector3f _roi;
    float _fixed_yaw_offset_cd = 0.0f;
    float _fixed_yaw_slew_rate_cds = 0.0f;
    uint32_t _last_update_ms = 0;
    float _look_ahead_yaw_cd = 0.0f;
    float _yaw_angle_cd = 0.0f;
    float _yaw_rate_cds = 0.0f;
    float _pilot_yaw_rate_cds = 0.0f;
};
