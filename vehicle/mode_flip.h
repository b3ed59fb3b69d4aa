#pragma once

#include <stdint.h>

#include "vehicle/mode.h"

// One full roll or pitch flip from a mode that allows it, then back to that mode. The
// vehicle spins at 400 deg/s with a throttle boost to start it, a throttle cut while it is
// upside down, and recovers to the attitude it had at entry.
class ModeFlip : public Mode {
public:
    enum class FlipStage : uint8_t { Start = 0, Roll = 1, PitchA = 2, PitchB = 3, Recover = 4, Abandon = 5 };

    using Mode::Mode;

    Number mode_number() const override { return Number::FLIP; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    const char *name() const override { return "FLIP"; }
    const char *name4() const override { return "FLIP"; }

    FlipStage stage() const { return _state; }
    int8_t roll_direction() const { return _roll_dir; }
    int8_t pitch_direction() const { return _pitch_dir; }

private:
    // The stage's rates and throttle for this pass.
    void run_stage(float &throttle_out);
    // Back to the mode the flip started from (Stabilize when it refuses).
    void return_to_previous_mode(ModeReason reason);
    bool sticks_take_over() const;

    Number _return_mode = Number::STABILIZE;
    FlipStage _state = FlipStage::Start;
    uint32_t _start_time_ms = 0;
    int8_t _roll_dir = 0;
    int8_t _pitch_dir = 0;
    // Roll and pitch at entry (within ANGLE_MAX) and the heading, cd.
    float _entry_roll_cd = 0.0f;
    float _entry_pitch_cd = 0.0f;
    float _entry_yaw_cd = 0.0f;
};
