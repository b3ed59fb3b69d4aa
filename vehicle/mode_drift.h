#pragma once

#include "vehicle/mode.h"

// Coordinated turns: the roll stick steers, the vehicle leans against sideways drift,
// brakes while the pitch stick is centred, and its vertical speed is damped near
// mid-stick.
class ModeDrift : public Mode {
public:
    using Mode::Mode;

    Number mode_number() const override { return Number::DRIFT; }
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    const char *name() const override { return "DRIFT"; }
    const char *name4() const override { return "DRIF"; }

    // The pilot's throttle (0..1) with the vertical speed (cm/s) damped near mid-stick.
    static float get_throttle_assist(float vel_z_cms, float pilot_throttle);

    float get_brake_gain() const { return braker; }

private:
    // Both persist across passes and entries.
    float roll_input = 0.0f;
    float braker = 0.0f;
};
