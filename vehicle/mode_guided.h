#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/quaternion.h"
#include "core/math/vector3.h"
#include "vehicle/mode.h"

// Flies the targets an outside controller sends: a position or location, a position with
// velocity and acceleration, a velocity with acceleration, an acceleration alone, or an
// attitude with a climb rate or thrust; also the ground station's takeoffs. Each setter
// switches the sub-mode when needed, so the last kind of target decides the controller.
// The targets live outside the mode object, shared by every mode built on this one, so a
// later entry sees the previous targets until they are replaced.
class ModeGuided : public Mode {
public:
    using Mode::Mode;

    enum class SubMode : uint32_t {
        TakeoffClimb = 0,
        WaypointNav = 1,
        PositionTarget = 2,
        PosVelAccelTarget = 3,
        VelAccelTarget = 4,
        AccelTarget = 5,
        AttitudeTarget = 6,
    };

    // GUID_OPTIONS bits.
    enum class Option : uint32_t {
        AllowArmingFromTX = 1U << 0,
        IgnorePilotYaw = 1U << 2,
        SetAttitudeTargetProvidesThrust = 1U << 3,
        DoNotStabilizePositionXY = 1U << 4,
        DoNotStabilizeVelocityXY = 1U << 5,
        WPNavUsedForPosControl = 1U << 6,
        AllowWeatherVaning = 1U << 7,
    };

    Number mode_number() const override { return Number::GUIDED; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method method) const override;
    bool is_autopilot() const override { return true; }
    bool has_user_takeoff(bool must_navigate) const override
    {
        (void)must_navigate;
        return true;
    }
    bool in_guided_mode() const override { return true; }
    bool requires_terrain_failsafe() const override { return true; }
    const char *name() const override { return "GUIDED"; }
    const char *name4() const override { return "GUID"; }
    bool is_taking_off() const override;
    bool use_pilot_yaw() const override { return !option_is_enabled(Option::IgnorePilotYaw); }
    bool allows_weathervaning() const override { return option_is_enabled(Option::AllowWeatherVaning); }
    bool pause() override;
    bool resume() override;
    bool set_speed_xy(float speed_xy_cms) override;
    bool set_speed_up(float speed_up_cms) override;
    bool set_speed_down(float speed_down_cms) override;
    bool do_user_takeoff_start(float takeoff_alt_cm) override;

    bool get_wp(Location &destination) const override;
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;
    float crosstrack_error() const override;

    // --- Targets (cm and cm/s north-east-up from the origin; yaw in cd and cd/s) ----------

    bool set_destination(const Vector3f &destination, bool use_yaw = false, float yaw_cd = 0.0f,
                         bool use_yaw_rate = false, float yaw_rate_cds = 0.0f, bool yaw_relative = false,
                         bool terrain_alt = false);
    bool set_destination(const Location &dest_loc, bool use_yaw = false, float yaw_cd = 0.0f,
                         bool use_yaw_rate = false, float yaw_rate_cds = 0.0f, bool yaw_relative = false);
    bool set_destination_posvelaccel(const Vector3f &destination, const Vector3f &velocity,
                                     const Vector3f &acceleration, bool use_yaw = false, float yaw_cd = 0.0f,
                                     bool use_yaw_rate = false, float yaw_rate_cds = 0.0f,
                                     bool yaw_relative = false);
    bool set_destination_posvel(const Vector3f &destination, const Vector3f &velocity, bool use_yaw = false,
                                float yaw_cd = 0.0f, bool use_yaw_rate = false, float yaw_rate_cds = 0.0f,
                                bool yaw_relative = false);
    void set_velaccel(const Vector3f &velocity, const Vector3f &acceleration, bool use_yaw = false,
                      float yaw_cd = 0.0f, bool use_yaw_rate = false, float yaw_rate_cds = 0.0f,
                      bool yaw_relative = false, bool log_request = true);
    void set_velocity(const Vector3f &velocity, bool use_yaw = false, float yaw_cd = 0.0f, bool use_yaw_rate = false,
                      float yaw_rate_cds = 0.0f, bool yaw_relative = false, bool log_request = true);
    void set_accel(const Vector3f &acceleration, bool use_yaw = false, float yaw_cd = 0.0f, bool use_yaw_rate = false,
                   float yaw_rate_cds = 0.0f, bool yaw_relative = false, bool log_request = true);
    // An attitude (a zero quaternion: body rates only) with body rates (rad/s) and either
    // a climb rate (cm/s) or, with `use_thrust`, a thrust of -1..1.
    void set_angle(const Quaternion &attitude_quat, const Vector3f &ang_vel_rads, float climb_rate_cms_or_thrust,
                   bool use_thrust);

    // --- Limits of a guided segment that another mode runs -----------------------------

    void limit_clear();
    void limit_set(uint32_t timeout_ms, float alt_min_cm, float alt_max_cm, float horiz_max_cm);
    void limit_init_time_and_pos();
    // True once the segment's time, an altitude bound or its horizontal distance is passed.
    bool limit_check() const;

    // --- Queries ------------------------------------------------------------------------

    SubMode submode() const { return _submode; }
    bool option_is_enabled(Option option) const;
    // Attitude targets carry thrust instead of a climb rate.
    bool set_attitude_target_provides_thrust() const
    {
        return option_is_enabled(Option::SetAttitudeTargetProvidesThrust);
    }
    // How long a target is flown without a fresh one: GUID_TIMEOUT, at least 100 ms.
    uint32_t get_timeout_ms() const;
    static const Vector3f &get_target_pos();
    static const Vector3f &get_target_vel();
    static const Vector3f &get_target_accel();

protected:
    // The attitude sub-mode, which GuidedNoGPS flies alone.
    void angle_control_start();
    void angle_control_run();

private:
    // The position controller's limits with the waypoint controller's accelerations.
    void set_horizontal_limits(float speed_cms);
    void set_vertical_limits(float speed_down_cms, float speed_up_cms);
    // WPNAV_SPEED_DN and WPNAV_SPEED_UP.
    void set_default_vertical_limits();
    void pva_control_start();
    void pos_control_start();
    void posvelaccel_control_start();
    void velaccel_control_start();
    void accel_control_start();
    void wp_control_start();

    void takeoff_run();
    void wp_control_run();
    void pos_control_run();
    void posvelaccel_control_run();
    void velaccel_control_run();
    void accel_control_run();
    void pause_control_run();

    void set_yaw_state(bool use_yaw, float yaw_cd, bool use_yaw_rate, float yaw_rate_cds, bool relative_angle);
    // Whether the last target is older than the time-out; a commanded yaw then drops back
    // to holding the heading.
    bool target_timed_out();
    // The destination within the fence; ERR 22/5 when not.
    bool destination_within_fence(const Location &loc);
    // The vertical offset of a target above terrain; false (Guided started afresh) when
    // the terrain is unknown.
    bool apply_terrain_offset(bool terrain_alt);
    // Runs both controllers and points the thrust, with the heading auto-yaw gives.
    void run_controllers_with_heading();
    // The horizontal stabilisation GUID_OPTIONS switches off under velocity targets.
    void stop_xy_stabilisation_by_option();
    // A position target for the position controller, held until replaced; `as_logged` is
    // what its GUIP record shows (a location's latitude, longitude and altitude).
    void store_position_target(const Vector3f &destination, bool terrain_alt, const Vector3f &as_logged);
    void log_position_target(const Vector3f &pos, bool terrain, const Vector3f &vel, const Vector3f &accel) const;

    SubMode _submode = SubMode::VelAccelTarget;
    bool _send_notification = false;
    bool _takeoff_complete = false;
    bool _paused = false;
    uint32_t _avoidance_active_ms = 0;
};
