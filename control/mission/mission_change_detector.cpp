/*
 * Compares the upcoming navigation commands with those kept from an earlier call, and refreshes
 * the kept ones on each call that sees a new change time or current index.
 */
#include "control/mission/mission_change_detector.h"

bool NV_Mission_ChangeDetector::check_for_mission_change()
{
    NV_Mission *mission = NV::mission();
    if (mission == nullptr) {
        return false;
    }
    const uint32_t change_time_ms = mission->last_change_time_ms();
    uint16_t curr_index = mission->get_current_nav_index();
    if (curr_index == NV_Mission::CMD_INDEX_NONE) {
        curr_index = 0;
    }
    if (change_time_ms == _last_change_time_ms && curr_index == _curr_cmd_index) {
        return false;
    }
    NV_Mission::Mission_Command found[CMDS_KEPT] = {};
    uint8_t count = 0;
    for (uint16_t next = curr_index; count < CMDS_KEPT && mission->get_next_nav_cmd(next, found[count]);) {
        next = uint16_t(found[count].index + 1);
        count++;
    }
    bool differs = count != _cmd_count;
    for (uint8_t i = 0; i < count; i++) {
        // Slots at or beyond the old count hold nothing current, so they differ without being
        // compared.
        differs = differs || i >= _cmd_count || found[i] != _cmd[i];
        _cmd[i] = found[i];
    }
    const bool index_changed = curr_index != _curr_cmd_index;
    _curr_cmd_index = curr_index;
    _last_change_time_ms = change_time_ms;
    _cmd_count = count;
    // Moving to another command shifts the window without an edit.
    return differs && !index_changed;
}
