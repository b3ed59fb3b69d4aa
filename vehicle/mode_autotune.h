#pragma once

#include "control/autotune/autotune_multi.h"
#include "vehicle/mode.h"

class ModeAutoTune;

// The vehicle's side of the gain tuner: when it may start, the pilot's sticks, the
// vertical limits of the pilot's speeds, the PID records and the position check, and a
// vehicle that touched down during a tune held on the ground without twitching.
class AutoTune : public SK_AutoTune_Multi {
public:
    AutoTune(Raviri &vehicle, ModeAutoTune &mode) : _raviri(vehicle), _mode(mode) {}

    // Only from a mode that allows a tune, flying, armed and auto-armed with the throttle
    // up; position hold when entered from Loiter or PosHold.
    bool init() override;
    void run() override;

    // The tune's progress, for the tests and the ground station's reports.
    TuneMode tune_mode() const { return mode; }
    uint8_t completed_axes() const { return axes_completed; }
    bool holds_position() const { return position_hold_enabled; }

protected:
    float get_pilot_desired_climb_rate_cms() const override;
    void get_pilot_desired_rp_yrate_cd(float &roll_cd, float &pitch_cd, float &yaw_rate_cds) override;
    void init_z_limits() override;
    void log_pids() override;
    bool position_ok() override;

private:
    // Landed during the tune: the pilot's sticks fly it, no twitch runs.
    void run_landed();

    Raviri &_raviri;
    ModeAutoTune &_mode;
};

// AutoTune: the tuner flies the vehicle; leaving restores the gains flown before, and the
// disarm decides whether the tuned gains are kept.
class ModeAutoTune : public Mode {
public:
    explicit ModeAutoTune(Raviri &vehicle) : Mode(vehicle), _autotune(vehicle, *this) {}

    Number mode_number() const override { return Number::AUTOTUNE; }
    bool init(bool ignore_checks) override;
    void exit() override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    const char *name() const override { return "AUTOTUNE"; }
    const char *name4() const override { return "ATUN"; }

    // The tuner's vertical limits are the pilot's.
    using Mode::set_pilot_vertical_limits;

    void save_tuning_gains() { _autotune.save_tuning_gains(); }
    void reset() { _autotune.reset(); }

    AutoTune &autotune() { return _autotune; }
    const AutoTune &autotune() const { return _autotune; }

private:
    AutoTune _autotune;
};
