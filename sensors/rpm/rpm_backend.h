#pragma once

#include "sensors/rpm/rpm.h"

// The base of every RPM source: it fills its instance's state record in the front end's
// update.
class NV_RPM_Backend {
public:
    NV_RPM_Backend(NV_RPM &rpm, uint8_t instance);
    virtual ~NV_RPM_Backend() = default;
    NV_RPM_Backend(const NV_RPM_Backend &) = delete;
    NV_RPM_Backend &operator=(const NV_RPM_Backend &) = delete;

    virtual void update() = 0;

    // Hands a healthy speed to the ESC that RPMn_ESC_INDEX names.
    void update_esc_telem_outbound();

protected:
    NV_RPM &_frontend;
    NV_RPM::RPM_State &_state;
    NV_RPM_Params &_params;
};

// The speed the inertial sensors' harmonic notch tracks: the first calculated frequency
// of each enabled set that does not keep a fixed frequency (the second wins).
class NV_RPM_HarmonicNotch : public NV_RPM_Backend {
public:
    using NV_RPM_Backend::NV_RPM_Backend;
    void update() override;
};

// The mean motor speed of the ESCs in RPMn_ESC_MASK from the ESC telemetry store.
class NV_RPM_ESC_Telem : public NV_RPM_Backend {
public:
    using NV_RPM_Backend::NV_RPM_Backend;
    void update() override;
};
