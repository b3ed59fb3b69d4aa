#pragma once

#include "vehicle/mode.h"

// Stops as hard as allowed and holds position and height; after a timeout, when one is
// set, hands over to Loiter (or AltHold).
class ModeBrake : public Mode {
public:
    using Mode::Mode;

    Number mode_number() const override { return Number::BRAKE; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    const char *name() const override { return "BRAKE"; }
    const char *name4() const override { return "BRAK"; }

    // Starts a timeout of `timeout_ms` from now, after which the vehicle loiters.
    void timeout_to_loiter_ms(uint32_t timeout_ms);

private:
    uint32_t _timeout_start_ms = 0;
    uint32_t _timeout_ms = 0;
};
