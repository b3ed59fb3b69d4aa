#pragma once

#include <stdint.h>

#include "control/mission/mission.h"
#include "control/mission/mission_change_detector.h"
#include "core/location/location.h"
#include "vehicle/mode.h"

// Auto: flies the stored mission. The mission decides which command is current and calls
// back `start_command` when one becomes current, `verify_command` every pass until it is
// complete, and `exit_mission` at its end; each navigation command sets the submode whose
// controller flies it. Entered as number 27 through the landing-sequence jump, the mode
// reports itself as AUTO RTL until the mission leaves its landing sequence.
class ModeAuto : public Mode {
public:
    using Cmd = NV_Mission::Mission_Command;

    enum class SubMode : uint8_t {
        Takeoff = 0,
        Waypoint = 1,
        Land = 2,
        ReturnHome = 3,
        CircleMoveToEdge = 4,
        Circle = 5,
        NavGuided = 6,
        Loiter = 7,
        LoiterToAlt = 8,
        ScriptTime = 9,
        AttitudeTime = 10,
    };

    enum class LandStage : uint8_t { ToLandingPoint = 0, Descending = 1 };

    // AUTO_OPTIONS bits.
    static constexpr int32_t OPTION_ALLOW_ARMING = 1 << 0;
    static constexpr int32_t OPTION_TAKEOFF_WITHOUT_THROTTLE = 1 << 1;
    static constexpr int32_t OPTION_IGNORE_PILOT_YAW = 1 << 2;
    static constexpr int32_t OPTION_ALLOW_WEATHERVANING = 1 << 7;

    ModeAuto(Raviri &vehicle, NV_Mission &mission);

    Number mode_number() const override { return _auto_rtl ? Number::AUTO_RTL : Number::AUTO; }
    bool init(bool ignore_checks) override;
    void exit() override;
    void run() override;
    bool requires_GPS() const override { return _submode != SubMode::AttitudeTime; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method method) const override;
    bool is_autopilot() const override { return true; }
    bool in_guided_mode() const override;
    bool requires_terrain_failsafe() const override { return true; }
    const char *name() const override { return _auto_rtl ? "AUTO RTL" : "AUTO"; }
    const char *name4() const override { return _auto_rtl ? "ARTL" : "AUTO"; }
    bool is_taking_off() const override;
    bool is_landing() const override;
    bool use_pilot_yaw() const override;
    bool allows_weathervaning() const override;
    bool get_wp(Location &destination) const override;
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;
    float crosstrack_error() const override;
    bool set_speed_xy(float speed_xy_cms) override;
    bool set_speed_up(float speed_up_cms) override;
    bool set_speed_down(float speed_down_cms) override;
    bool pause() override;
    bool resume() override;
    bool paused() const;

    // A guided command from the ground station while Guided flies, or while a guided
    // mission item does: a NAV_WAYPOINT becomes Guided's destination, a CONDITION_YAW
    // turns the nose; anything else, or another mode, is refused.
    bool do_guided(const Cmd &cmd);

    // Jumps the mission to its landing sequence and enters Auto as AUTO RTL; false, with
    // the reasons reported, when there is none or the mode change is refused.
    bool jump_to_landing_sequence_auto_RTL(ModeReason reason);

    // The mission's callbacks.
    bool start_command(const Cmd &cmd);
    bool verify_command(const Cmd &cmd);
    void exit_mission();

    SubMode submode() const { return _submode; }
    LandStage land_stage() const { return _land_stage; }
    bool waiting_to_start() const { return _waiting_to_start; }
    NV_Mission &mission() { return _mission; }

private:
    // --- Submodes (mode_auto.cpp) -----------------------------------------------------
    void set_submode(SubMode submode);
    void takeoff_run();
    void wp_run();
    void land_run();
    void rtl_run();
    void circle_run();
    void loiter_run();
    void loiter_to_alt_run();
    void nav_attitude_time_run();
    // The waypoint controller, the vertical one and the heading, for one pass in the air.
    void run_wp_and_z_controllers();
    // Holds position at the stopping point; false without a usable position.
    bool loiter_start();
    // Restarts the leg when the commands around the current one were edited.
    void check_for_mission_change();

    // --- Command starts (mode_auto_commands.cpp) --------------------------------------
    void log_command(const Cmd &cmd);
    void takeoff_start(const Location &dest);
    bool wp_start(const Location &dest);
    void init_xy_at_waypoint_speed();
    void land_start();
    void circle_movetoedge_start(const Location &centre, float radius_m, bool ccw);
    void circle_start();
    bool rtl_start();
    void nav_guided_start();
    Location loc_from_cmd(const Cmd &cmd, const Location &default_loc) const;
    bool shift_alt_to_current_alt(Location &loc) const;
    // The destination a navigation command starts from: the previous destination when
    // the controller is flying to it and has reached it, else the current location.
    bool default_destination(Location &dest) const;
    bool next_nav_cmd(const Cmd &cmd, Cmd &next);
    void get_spline_from_cmd(const Cmd &cmd, const Location &default_loc, Location &dest, Location &next,
                             bool &next_is_spline);
    bool set_next_wp(const Cmd &cmd, const Location &dest);
    void set_default_yaw_unless_roi();

    void do_nav_wp(const Cmd &cmd);
    void do_spline_wp(const Cmd &cmd);
    bool do_loiter_unlimited(const Cmd &cmd);
    void do_loiter_time(const Cmd &cmd);
    void do_circle(const Cmd &cmd);
    void do_loiter_to_alt(const Cmd &cmd);
    void do_land(const Cmd &cmd);
    void do_nav_delay(const Cmd &cmd);
    void do_wait_delay(const Cmd &cmd);
    void do_yaw(const Cmd &cmd);
    void do_change_speed(const Cmd &cmd);
    void do_set_home(const Cmd &cmd);
    void do_fence_enable(const Cmd &cmd);
    void do_nav_attitude_time(const Cmd &cmd);
    void do_nav_guided_enable(const Cmd &cmd);
    void do_guided_limits(const Cmd &cmd);

    // --- Command checks (mode_auto_commands.cpp) --------------------------------------
    bool verify_command_state(const Cmd &cmd);
    bool verify_takeoff();
    bool verify_nav_wp(const Cmd &cmd);
    bool verify_circle(const Cmd &cmd);
    bool verify_loiter_time(const Cmd &cmd);
    // Arrived at the destination and held there for the command's hold time; with
    // `notify_arrival` the waypoint event fires at arrival (or at completion without hold).
    bool verify_hold(const Cmd &cmd, bool notify_arrival);
    bool verify_RTL();
    bool verify_land();
    bool verify_loiter_to_alt() const;
    bool verify_nav_delay();
    bool verify_wait_delay();
    bool verify_within_distance();
    bool verify_yaw();
    bool verify_nav_attitude_time(const Cmd &cmd) const;
    bool verify_nav_guided_enable(const Cmd &cmd) const;

    NV_Mission &_mission;
    NV_Mission_ChangeDetector _change_detector;

    SubMode _submode = SubMode::Takeoff;
    LandStage _land_stage = LandStage::ToLandingPoint;
    bool _auto_rtl = false;
    bool _waiting_to_start = false;

    struct {
        float xy;
        float up;
        float down;
    } _desired_speed_override{};

    uint16_t _loiter_time_max_s = 0;
    uint32_t _loiter_time_ms = 0;

    uint32_t _nav_delay_start_ms = 0;
    uint32_t _nav_delay_length_ms = 0;

    int32_t _condition_value = 0;
    uint32_t _condition_start_ms = 0;

    struct {
        bool reached_destination_xy : 1;
        bool loiter_start_done : 1;
        bool reached_alt : 1;
        float alt_error_cm;
        int32_t alt_cm;
    } _loiter_to_alt{};

    struct {
        int16_t roll_deg;
        int8_t pitch_deg;
        int16_t yaw_deg;
        int16_t climb_rate;
        uint32_t start_ms;
    } _nav_attitude_time{};
};
