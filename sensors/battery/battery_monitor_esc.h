#pragma once

#include "sensors/battery/battery_monitor_backend.h"

// The pack as the ESCs see it through their telemetry: the mean voltage and the summed
// current of the ESCs with fresh data, and their summed consumption.
class NV_BattMonitor_ESC : public NV_BattMonitor_Backend {
public:
    using NV_BattMonitor_Backend::NV_BattMonitor_Backend;

    void read() override;
    bool has_current() const override { return _have_current; }
    bool has_temperature() const override { return _have_temperature; }
    // The consumption continues from the reset value: the ESCs' own totals go on counting.
    bool reset_remaining(float percentage) override;

private:
    float _mah_offset = 0.0f;
    bool _have_current = false;
    bool _have_temperature = false;
};
