#pragma once

#include <stdint.h>

#include "control/mission/mission.h"

// Tells Auto mode that the mission ahead of the vehicle was edited: the current and the
// next two navigation commands are kept and compared whenever the mission changes.
class NV_Mission_ChangeDetector {
public:
    static constexpr uint8_t CMDS_KEPT = 3;

    // True when one of those commands (or their number) differs from the last check
    // while the current command stayed the same.
    bool check_for_mission_change();

private:
    uint32_t _last_change_time_ms = 0;
    uint16_t _curr_cmd_index = 0;
    uint8_t _cmd_count = 0;
    NV_Mission::Mission_Command _cmd[CMDS_KEPT] = {};
};
