#pragma once

#include <stdint.h>

#include "core/math/vector2.h"
#include "vehicle/arming.h"
#include "vehicle/auto_yaw.h"
#include "vehicle/mode_numbers.h"
#include "vehicle/mode_pilot_input.h"
#include "vehicle/takeoff.h"

class Raviri;
class Parameters;
class ParametersG2;
class NV_AHRS;
class NV_InertialNav;
class NV_MotorsMultiraviri;
class SK_AttitudeControl_Multi;
class SK_PosControl;
struct Location;

// One flight behaviour of the vehicle. The vehicle holds one object of each mode class and
// runs the current one's `run` every main-loop pass; `init` runs once per entry and
// `exit` once per leaving. A mode owns nothing: it reaches the vehicle's members through
// references fixed at construction (the controllers through the pointers the vehicle
// fills in at start-up).
class Mode {
public:
    using Number = ModeNumber;

    explicit Mode(Raviri &vehicle);
    Mode(const Mode &) = delete;
    Mode &operator=(const Mode &) = delete;

    virtual Number mode_number() const = 0;
    virtual bool init(bool ignore_checks)
    {
        (void)ignore_checks;
        return true;
    }
    virtual void exit() {}
    virtual void run() = 0;
    virtual bool requires_GPS() const = 0;
    virtual bool has_manual_throttle() const = 0;
    virtual bool allows_arming(NV_Arming::Method method) const = 0;
    virtual bool is_autopilot() const { return false; }
    virtual bool has_user_takeoff(bool must_navigate) const
    {
        (void)must_navigate;
        return false;
    }
    virtual bool in_guided_mode() const { return false; }
    virtual bool logs_attitude() const { return false; }
    virtual bool allows_save_trim() const { return false; }
    virtual bool allows_autotune() const { return false; }
    virtual bool allows_flip() const { return false; }
    virtual const char *name() const = 0;
    virtual const char *name4() const = 0;
    virtual bool is_taking_off() const { return has_user_takeoff(false) && takeoff.running(); }
    virtual bool is_landing() const { return false; }
    virtual bool requires_terrain_failsafe() const { return false; }
    virtual bool get_wp(Location &destination) const
    {
        (void)destination;
        return false;
    }
    virtual int32_t wp_bearing() const { return 0; }
    virtual uint32_t wp_distance() const { return 0; }
    virtual float crosstrack_error() const { return 0.0f; }
    virtual bool set_speed_xy(float speed_xy_cms)
    {
        (void)speed_xy_cms;
        return false;
    }
    virtual bool set_speed_up(float speed_up_cms)
    {
        (void)speed_up_cms;
        return false;
    }
    virtual bool set_speed_down(float speed_down_cms)
    {
        (void)speed_down_cms;
        return false;
    }
    virtual void output_to_motors();
    virtual bool use_pilot_yaw() const { return true; }
    virtual bool pause() { return false; }
    virtual bool resume() { return false; }
    virtual bool allows_weathervaning() const { return false; }
    virtual float throttle_hover() const;
    // A ground station's takeoff to `takeoff_alt_cm` above the present height target.
    virtual bool do_user_takeoff_start(float takeoff_alt_cm);

    // What the modes share: where the nose points, and the two takeoffs.
    static AutoYaw auto_yaw;
    static PilotTakeoff takeoff;
    static AutoTakeoff auto_takeoff;

    // Lets a mode change the vehicle's mode, with every check of a change.
    bool set_mode(Number mode, ModeReason reason);

    // --- Pilot input: roll and pitch controls in +-4500, throttle 0..1000 ---------------

    // Lean angles (cd) for the roll and pitch sticks; zero in a radio failsafe or before
    // a receiver was seen.
    void get_pilot_desired_lean_angles(float &roll_out_cd, float &pitch_out_cd, float angle_max_cd,
                                       float angle_limit_cd) const;
    // The horizontal velocity (north, east) for the sticks, up to vel_max in any direction.
    Vector2f get_pilot_desired_velocity(float vel_max) const;
    // The pilot's throttle stick through the throttle curve (0..1), with this mode's
    // hover throttle at mid-stick.
    float get_pilot_desired_throttle() const;
    // The yaw rate (cd/s) for a yaw stick of -1..1.
    float get_pilot_desired_yaw_rate(float yaw_in) const;
    // The climb rate (cm/s) for a throttle control value.
    float get_pilot_desired_climb_rate(float throttle_control) const;
    // The climb rate the simple avoidance leaves of `target_rate` (cm/s).
    float get_avoidance_adjusted_climbrate(float target_rate) const;
    // Simple mode's rotation of the sticks, once per new radio frame.
    void update_simple_mode();
    void set_land_complete(bool b);

    // --- On the ground --------------------------------------------------------------------

    // Motors disarmed, not auto-armed, or landed.
    bool is_disarmed_or_landed() const;
    // Motors at ground idle (or spooled up), no attitude demand, zero throttle.
    void zero_throttle_and_relax_sk(bool spool_up = false);
    // Controllers held relaxed while the vehicle stands on the ground.
    void make_safe_ground_handling(bool force_throttle_unlimited = false);
    // The state of the height-holding modes for the pilot's climb rate, with the spool
    // state it asks for set on the motors.
    mode_pilot::AltHoldState get_alt_hold_state(float target_climb_rate);
    // The height above the ground (cm): the rangefinder's while it is usable, else the
    // height above home.
    float get_alt_above_ground_cm() const;

    // --- Landing, shared by the modes that land ---------------------------------------------

    // One pass of the descent: fast far above the ground, LAND_SPEED near it, held while
    // `pause_descent`.
    void land_run_vertical_control(bool pause_descent = false);
    // One pass of the horizontal control while landing: the pilot's reposition and the
    // high-throttle cancel, precision landing's target when it has one.
    void land_run_horizontal_control();
    void land_run_horiz_and_vert_control(bool pause_descent = false);
    // The landing above, or, with precision landing on, what its retry state machine
    // advises: land, fly to a retry position, hold or descend as a failsafe.
    void land_run_normal_or_precland(bool pause_descent = false);
    void precland_run();
    // Flies to a retry position, m north-east-down from the origin.
    void precland_retry_position(const Vector3f &retry_pos_m);
    // A takeoff asked for by a ground station; false when the vehicle or the mode cannot.
    bool do_user_takeoff(float takeoff_alt_cm, bool must_navigate);

protected:
    // The vertical speed and acceleration limits of the pilot's parameters, for the
    // modes whose throttle stick asks for a climb rate.
    void set_pilot_vertical_limits();
    // The horizontal speed and acceleration limits and correction of the waypoint
    // controller's defaults (WPNAV_SPEED, WPNAV_ACCEL).
    void set_wpnav_horizontal_limits();
    // The climb rate (cm/s) of the throttle stick within the pilot's speeds.
    float get_pilot_climb_rate_constrained() const;
    // A pass of the pilot takeoff of the height-holding modes: started at PILOT_TKOFF_ALT
    // when not running, flown at the avoidance-adjusted climb rate.
    void run_pilot_takeoff(float &target_climb_rate);

    // The pilot's high throttle cancels a landing (PILOT_THR_BHV): true when it did,
    // having changed the mode to Loiter or AltHold (AltHold alone without `use_position`).
    bool land_cancelled_by_pilot(bool use_position = true);
    // The pilot's reposition velocity while landing (cm/s), with event 73 when it starts.
    Vector2f land_reposition_velocity();
    // Event 73 and the reposition flag, once the pilot moves the vehicle while landing.
    void set_land_reposition_active();
    // The descent's climb rate near a precision-landing target: held while far from it,
    // slowed just above it.
    float precland_climb_rate(float climb_rate);
    // The horizontal controller's input towards the precision-landing target, moving with
    // it when it may move; the current position when the target's is not known.
    void input_precland_target_xy();

    // A radio that is not in failsafe and has been heard.
    bool pilot_input_valid() const;

    // The spool state of the modes whose throttle the pilot holds (shut down disarmed,
    // ground idle at zero throttle or, with `idle_for_air_mode`, in air mode with the motors
    // stopped, else unlimited), and the resets of the attitude controller by the spool state
    // reached: the yaw target, or with `reset_whole_target` the whole target. True while the
    // motors are shut down or at ground idle.
    bool manual_spool_state(bool reset_whole_target, bool idle_for_air_mode);

    Raviri &raviri;
    Parameters &g;
    ParametersG2 &g2;
    NV_AHRS &ahrs;
    NV_InertialNav &inertial_nav;
    SK_PosControl *&pos_control;
    SK_AttitudeControl_Multi *&attitude_control;
    NV_MotorsMultiraviri *&motors;
};
