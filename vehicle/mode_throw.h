#pragma once

#include <stdint.h>

#include "vehicle/mode.h"

// Armed on the ground with the motors stopped (or idling), Throw waits for the vehicle to
// be thrown up or dropped, spools the motors, rights the vehicle, holds its height and
// then its position, and may hand over to another mode.
class ModeThrow : public Mode {
public:
    enum class ThrowStage : uint8_t {
        Disarmed = 0,
        Detecting = 1,
        WaitThrottleUnlimited = 2,
        Uprighting = 3,
        HeightStabilise = 4,
        HoldPosition = 5,
    };
    // THROW_TYPE.
    enum class ThrowType : uint8_t { Upward = 0, Drop = 1 };

    using Mode::Mode;

    Number mode_number() const override { return Number::THROW; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    const char *name() const override { return "THROW"; }
    const char *name4() const override { return "THRW"; }

    ThrowStage stage() const { return _stage; }

    // Thrown or dropped: a free fall (or a fast motion) of the height in the throw's
    // direction, within the height limits, whose climb rate fell by 2.5 m/s in half a second.
    bool throw_detected();
    // The height and the position reached their targets within 50 cm.
    bool throw_height_good() const;
    bool throw_position_good() const;

private:
    // One stage change at most per pass.
    void advance_stage();
    void run_stage();
    bool upright() const;
    void hand_over();
    void log_throw();

    ThrowStage _stage = ThrowStage::Disarmed;
    ThrowStage _prev_stage = ThrowStage::Disarmed;
    uint32_t _last_log_ms = 0;
    bool _nextmode_attempted = false;
    uint32_t _free_fall_start_ms = 0;
    float _free_fall_start_velz = 0.0f;  // cm/s
};
