#pragma once

#include <stdint.h>

#include "vehicle/mode.h"

// Descends to the ground and disarms there: holding its position while the estimate allows,
// else leaning as the pilot asks (with LAND_REPOSITION). A failsafe's entry first holds the
// height for a moment, so that the pilot can take over before the descent starts.
class ModeLand : public Mode {
public:
    using Mode::Mode;

    // How long a failsafe's landing holds its height before descending.
    static constexpr uint32_t LAND_PAUSE_MS = 4000;

    Number mode_number() const override { return Number::LAND; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    bool is_autopilot() const override { return true; }
    bool is_landing() const override { return true; }
    const char *name() const override { return "LAND"; }
    const char *name4() const override { return "LAND"; }

    // From now on the landing leans as the pilot asks instead of holding position.
    void do_not_use_GPS() { _control_position = false; }
    bool controlling_position() const { return _control_position; }
    // The height is held until LAND_PAUSE_MS after the entry.
    void set_land_pause(bool pause) { _land_pause = pause; }
    bool land_paused() const { return _land_pause; }

private:
    void gps_run();
    void nogps_run();
    // Disarms once the touchdown is complete and the motors idle.
    void disarm_on_touchdown();
    // Ends the pause LAND_PAUSE_MS after the entry.
    void update_land_pause();

    bool _control_position = false;
    uint32_t _land_start_time_ms = 0;
    bool _land_pause = false;
};
