#pragma once

#include "vehicle/mode.h"

// The pilot's sticks as body rates, with the trainer's self-levelling and angle limit.
class ModeAcro : public Mode {
public:
    using Mode::Mode;

    // ACRO_TRAINER values.
    enum class Trainer : uint8_t { OFF = 0, LEVELING = 1, LIMITED = 2 };
    // ACRO_OPTIONS bits.
    static constexpr int8_t OPTION_AIR_MODE = 1;
    static constexpr int8_t OPTION_RATE_LOOP_ONLY = 2;

    Number mode_number() const override { return Number::ACRO; }
    bool init(bool ignore_checks) override;
    void exit() override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return true; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool allows_save_trim() const override { return true; }
    bool allows_flip() const override { return true; }
    const char *name() const override { return "ACRO"; }
    const char *name4() const override { return "ACRO"; }
    // ACRO_THR_MID when set, else the motors' hover throttle.
    float throttle_hover() const override;

    // The pilot moved the air-mode switch: leaving Acro keeps the switch's choice.
    void air_mode_aux_changed() { air_mode_switch_changed = true; }
    // Body rates (cd/s) for sticks of -1..1, with the trainer applied.
    void get_pilot_desired_angle_rates(float roll_in, float pitch_in, float yaw_in, float &roll_out, float &pitch_out,
                                       float &yaw_out);

private:
    bool option_set(int8_t option) const;

    bool air_mode_switch_changed = false;
};
