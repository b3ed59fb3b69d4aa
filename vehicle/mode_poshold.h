#pragma once

#include "core/math/vector2.h"
#include "vehicle/mode.h"

// The pilot flies lean angles; released, each axis brakes by its own velocity-based
// lean, and once both have stopped the loiter controller blends in and holds, with the
// wind's push learnt while holding.
class ModePosHold : public Mode {
public:
    using Mode::Mode;

    enum class AxisMode : uint8_t {
        PilotControl = 0,
        Braking = 1,
        BrakeDone = 2,
        BrakeToHold = 3,
        PositionHold = 4,
        ReturnToPilot = 5,
    };

    Number mode_number() const override { return Number::POSHOLD; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool has_user_takeoff(bool) const override { return true; }
    bool allows_autotune() const override { return true; }
    const char *name() const override { return "POSHOLD"; }
    const char *name4() const override { return "PHLD"; }

    AxisMode roll_mode() const { return _roll.mode; }
    AxisMode pitch_mode() const { return _pitch.mode; }
    float brake_gain() const { return _brake_gain; }
    // The passes left of the pitch axis's brake.
    int16_t pitch_brake_timeout() const { return _pitch.brake_timeout; }

private:
    struct Axis {
        AxisMode mode;
        float pilot;
        float brake;
        int16_t brake_timeout;
        float brake_max;
        bool brake_time_updated;
        int16_t controller_to_pilot_timer;
        float controller_final;
        float wind_comp;
        float out;
    };

    void init_wind_comp_estimate();
    void update_wind_comp_estimate();
    // The wind compensation as body lean angles, at 10 Hz.
    void update_wind_comp_lean_angles();
    // Hands an axis back to the pilot through a blend from its present output.
    static void controller_to_pilot_override(Axis &axis);
    // One pass of an axis in pilot control, braking or returning to the pilot.
    void run_axis(Axis &axis, float stick_cd, float velocity_cms);
    // The loiter controller's hold, or the blend into it, with the sticks' hand-backs.
    void run_hold(float roll_stick_cd, float pitch_stick_cd, float vel_right, float vel_forward);
    void set_both(AxisMode mode);

    Axis _roll{};
    Axis _pitch{};
    float _brake_gain = 0.0f;
    int16_t _brake_to_loiter_timer = 0;
    Vector2f _wind_comp_ef;
    int16_t _wind_comp_start_timer = 0;
    int8_t _wind_comp_timer = 0;
};
