#pragma once

// What the RPM sensors read from and give to the ESC telemetry store: the average motor
// speed of the ESCs in a mask, and a measured speed for one ESC. The vehicle installs the
// store's (NV_RPM_ESC_Telem_Links); until then no ESC has a speed and a measured one goes
// nowhere.

#include <stdint.h>

class NV_RPMLinks {
public:
    // The mean RPM of the ESCs in `mask` that have one; 0 when none has.
    virtual float esc_average_motor_rpm(uint32_t mask)
    {
        (void)mask;
        return 0.0f;
    }
    // A speed measured for ESC `esc` (0-based).
    virtual void esc_update_rpm(uint8_t esc, float rpm, float error_rate)
    {
        (void)esc, (void)rpm, (void)error_rate;
    }

protected:
    ~NV_RPMLinks() = default;
};
