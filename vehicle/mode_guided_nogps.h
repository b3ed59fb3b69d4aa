#pragma once

#include "vehicle/mode_guided.h"

// Guided restricted to attitude targets: an attitude with a climb rate or thrust, flown
// without a position estimate.
class ModeGuidedNoGPS : public ModeGuided {
public:
    using ModeGuided::ModeGuided;

    Number mode_number() const override { return Number::GUIDED_NOGPS; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return false; }
    const char *name() const override { return "GUIDED_NOGPS"; }
    const char *name4() const override { return "GNGP"; }
};
