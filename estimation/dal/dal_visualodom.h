#pragma once

// Visual odometry as the filter sees it in one frame (only when it is enabled): the
// camera's position offset, its delay, health and enable flag.

#include <stdint.h>

#include "core/math/vector3.h"
#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_VisualOdom {
public:
    void start_frame(NV_DAL &dal);

    bool enabled() const { return _RVOH.enabled != 0; }
    bool healthy() const { return _RVOH.healthy != 0; }
    uint32_t get_delay_ms() const { return _RVOH.delay_ms; }
    Vector3f get_pos_offset() const { return Vector3f(_RVOH.pos_offset_x, _RVOH.pos_offset_y, _RVOH.pos_offset_z); }
    // Forwarded to the visual odometry: its frame follows the filter while unused.
    void align_position_to_ahrs(bool align_xy, bool align_z);

    void handle_message(const log_RVOH &msg) { _RVOH = msg; }
    const log_RVOH &RVOH() const { return _RVOH; }

private:
    log_RVOH _RVOH{};
    bool _RVOH_failed = false;
};
