// A mode a test puts the vehicle in: one that needs a position, as the position modes
// do, and counts its exits.
#pragma once

#include "vehicle/mode.h"

namespace vehicle_test {

class FixtureMode : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::LOITER; }
    void run() override {}
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    const char *name() const override { return "LOITER"; }
    const char *name4() const override { return "LOIT"; }
    void exit() override { exits++; }

    int exits = 0;
};

}  // namespace vehicle_test
