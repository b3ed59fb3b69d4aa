// Running the stored mission: the active navigation and do commands, jumps with their
// repeat counters, resuming with rewind, the landing sequence and the takeoff queries.
#include <string.h>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "control/mission/mission.h"
#include "estimation/ahrs/ahrs.h"

namespace {

using Cmd = NV_Mission::Mission_Command;

constexpr uint16_t CMD_NAV_TAKEOFF = 22;
constexpr uint16_t CMD_NAV_TAKEOFF_LOCAL = 24;
constexpr uint16_t CMD_NAV_VTOL_TAKEOFF = 84;
constexpr uint16_t CMD_NAV_DELAY = 93;
constexpr uint16_t CMD_DO_JUMP = 177;
constexpr uint16_t CMD_DO_LAND_START = 189;
constexpr uint16_t CMD_DO_AUX_FUNCTION = 218;
constexpr uint16_t CMD_JUMP_TAG = 600;
constexpr uint16_t CMD_DO_JUMP_TAG = 601;
// Navigation commands looked at by one takeoff query.
constexpr uint8_t TAKEOFF_SEARCH_MAX = 16;

// Copied byte by byte because `content` is raw storage and `at` need not be aligned for a 16-bit
// read.
uint16_t content_u16(const Cmd &cmd, uint8_t at)
{
    uint16_t v;
    memcpy(&v, cmd.content + at, sizeof(v));
    return v;
}

int16_t content_i16(const Cmd &cmd, uint8_t at)
{
    int16_t v;
    memcpy(&v, cmd.content + at, sizeof(v));
    return v;
}

// DO_JUMP and DO_JUMP_TAG: the target (index or tag) and the repeat count.
uint16_t jump_target(const Cmd &cmd) { return content_u16(cmd, 0); }
// A count of -1 means the jump repeats without limit.
int16_t jump_repeat_count(const Cmd &cmd) { return content_i16(cmd, 2); }

// Latitude and longitude both 0 stand for "no position given"; one of them alone may be 0.
bool has_lat_lng(const Cmd &cmd)
{
    const Location loc = cmd.location();
    return loc.lat != 0 || loc.lng != 0;
}

}  // namespace

// Static, so one source serves every mission object.
NV_Mission::LocationSource NV_Mission::_location_source;

void NV_Mission::set_location_source(LocationSource source) { _location_source = source; }

// An installed source replaces the AHRS completely: when it fails, the AHRS is not tried.
bool NV_Mission::vehicle_location(Location &loc)
{
    if (_location_source != nullptr) {
        return _location_source(loc);
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    return ahrs != nullptr && ahrs->get_location(loc);
}

void NV_Mission::set_callbacks(CommandFn cmd_start_fn, CommandFn cmd_verify_fn, Functor mission_complete_fn)
{
    _cmd_start_fn = cmd_start_fn;
    _cmd_verify_fn = cmd_verify_fn;
    _mission_complete_fn = mission_complete_fn;
}

// --- Commands ----------------------------------------------------------------------

bool NV_Mission::start_command(const Mission_Command &cmd)
{
    // The landing flag follows the kind of command, before the start is attempted, so it changes
    // even if the start is then refused.
    if (is_landing_type_cmd(cmd.id) || cmd.id == CMD_DO_LAND_START) {
        _in_landing_sequence = true;
    }
    if (is_takeoff_type_cmd(cmd.id)) {
        _in_landing_sequence = false;
    }
    if (cmd.id == CMD_DO_JUMP || cmd.id == CMD_JUMP_TAG || cmd.id == CMD_DO_JUMP_TAG) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mission: %u %s %u", unsigned(cmd.index), cmd.type(),
                              unsigned(cmd.p1));
    } else {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mission: %u %s", unsigned(cmd.index), cmd.type());
    }
    bool handled = false;
    const bool result = start_builtin_command(cmd, handled);
    if (handled) {
        return result;
    }
    // Reached only by commands the built-in part did not claim. Without a start function they
    // count as refused.
    return !_cmd_start_fn.empty() && _cmd_start_fn(cmd);
}

// --- Searches ----------------------------------------------------------------------

uint16_t NV_Mission::find_jump_tag(uint16_t tag) const
{
    // Starts at 1 because 0 is the answer for "not found". When a tag appears twice, the lowest
    // index wins. The id is compared first so that only tag commands are read in full.
    for (uint16_t i = 1; i < num_commands(); i++) {
        Mission_Command cmd;
        if (get_command_id(i) == CMD_JUMP_TAG && read_cmd_from_storage(i, cmd) && jump_target(cmd) == tag) {
            return i;
        }
    }
    return 0;
}

// Finds the command that would run at or after start_index, following jumps on the way, so the
// result may lie before start_index. Callers that only look ahead pass increment_jump_count false,
// which leaves the run counts alone. `cmd` is written only on success.
bool NV_Mission::get_next_cmd(uint16_t start_index, Mission_Command &cmd, bool increment_jump_count,
                              bool send_gcs_msg)
{
    uint16_t i = start_index;
    uint16_t first_jump = CMD_INDEX_NONE;
    uint8_t jumps = 0;
    while (i < num_commands()) {
        Mission_Command temp;
        if (!read_cmd_from_storage(i, temp)) {
            return false;
        }
        if (temp.id == CMD_DO_JUMP_TAG) {
            // The local copy becomes a plain index jump; its repeat count and its own index are
            // kept, so counting works the same. An unknown tag gives target 0, which the check
            // below refuses.
            const uint16_t target = find_jump_tag(jump_target(temp));
            temp.id = CMD_DO_JUMP;
            memcpy(temp.content, &target, sizeof(target));
        }
        if (temp.id != CMD_DO_JUMP) {
            cmd = temp;
            return true;
        }
        // Bounds the search when jumps lead only to other jumps, including unlimited ones.
        if (++jumps > JUMPS_PER_SEARCH_MAX) {
            return false;
        }
        const uint16_t target = jump_target(temp);
        if (target == 0 || target >= num_commands()) {
            return false;
        }
        if (!increment_jump_count) {
            // Without counting, every pass makes the same choices, so meeting the first jump again
            // proves the search would never end.
            if (first_jump == i) {
                return false;  // a loop of jumps that are never counted
            }
            if (first_jump == CMD_INDEX_NONE) {
                first_jump = i;
            }
        }
        const int16_t repeat = jump_repeat_count(temp);
        // With a repeat count of 2, the jump is taken at counts 0 and 1 and passed at 2, so the
        // section before it is flown three times in all. A count of 0 is never taken. For a
        // limited jump, the lookup here also creates the tracking entry that the increment then
        // finds.
        if (repeat == -1 || get_jump_times_run(temp) < repeat) {
            // While flying the rewound stretch again, jumps are followed but not counted, as they
            // were counted the first time.
            if (increment_jump_count && !_resuming_mission) {
                increment_jump_times_run(temp, send_gcs_msg);
            }
            i = target;
        } else {
            i++;
        }
    }
    return false;
}

// Tries each start index in turn until the command found there is a navigation command. `cmd` also
// receives the do commands passed over, so it holds the answer only when the result is true. Its
// index can be lower than start_index after a jump.
bool NV_Mission::get_next_nav_cmd(uint16_t start_index, Mission_Command &cmd)
{
    for (uint16_t i = start_index; i < num_commands(); i++) {
        if (get_next_cmd(i, cmd, false, true) && is_nav_cmd(cmd)) {
            return true;
        }
    }
    return false;
}

bool NV_Mission::get_next_do_cmd(uint16_t start_index, Mission_Command &cmd)
{
    Mission_Command temp;
    // A navigation command ends the run of do commands, so nothing beyond it is reached. Going
    // through `temp` keeps the caller's command unchanged on failure.
    if (!get_next_cmd(start_index, temp, false, true) || is_nav_cmd(temp)) {
        return false;
    }
    cmd = temp;
    return true;
}

// --- Jump tracking -----------------------------------------------------------------

void NV_Mission::reset_jump_tracking()
{
    for (JumpTracking &entry : _jump_tracking) {
        // CMD_INDEX_NONE marks a free entry. Entries are taken in order and freed all together, so
        // the first free one ends a lookup.
        entry = JumpTracking{CMD_INDEX_NONE, 0};
    }
}

// Looks up how often a jump was taken, and claims a free entry with count 0 for one not seen
// before. It therefore changes the table even during a look-ahead.
int16_t NV_Mission::get_jump_times_run(const Mission_Command &cmd)
{
    for (JumpTracking &entry : _jump_tracking) {
        if (entry.index == cmd.index) {
            return entry.num_times_run;
        }
        if (entry.index == CMD_INDEX_NONE) {
            entry = JumpTracking{cmd.index, 0};
            return 0;
        }
    }
    // The table is full and the jump is not in it. Reporting the highest count makes a limited
    // jump count as used up, so the mission goes on past it.
    return JUMP_TIMES_MAX;
}

void NV_Mission::increment_jump_times_run(const Mission_Command &cmd, bool send_gcs_msg)
{
    for (JumpTracking &entry : _jump_tracking) {
        if (entry.index == cmd.index) {
            entry.num_times_run++;
            if (!send_gcs_msg) {
                return;
            }
            const int16_t repeat = jump_repeat_count(cmd);
            if (repeat == -1) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mission: %u Jump %i/unlimited", unsigned(cmd.index),
                                      int(entry.num_times_run));
            } else {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mission: %u Jump %i/%i", unsigned(cmd.index),
                                      int(entry.num_times_run), int(repeat));
            }
            return;
        }
        if (entry.index == CMD_INDEX_NONE) {
            // An unlimited jump arrives here on its first run, since get_next_cmd does not look up
            // its count and no entry exists yet. That first run sends no message.
            entry = JumpTracking{cmd.index, 1};
            return;
        }
    }
}

// --- Advancing ---------------------------------------------------------------------

bool NV_Mission::advance_current_nav_cmd(uint16_t start_index)
{
    // The caller must clear _nav_cmd_loaded first; with a command still loaded nothing moves and
    // the result is false, which update() and start() treat as the end of the mission.
    if (_state != State::RUNNING || _nav_cmd_loaded) {
        return false;
    }
    // Do commands belong to the navigation command that follows them, so what is left of the
    // previous group is dropped here.
    _do_cmd.index = CMD_INDEX_NONE;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;
    uint16_t i = start_index;
    // 0 means "carry on after the current command", or from index 1 when there is none yet.
    if (i == 0) {
        i = _nav_cmd.index == CMD_INDEX_NONE ? 1 : uint16_t(_nav_cmd.index + 1);
    }
    // Returns true only with a navigation command started, also when it was the last
    // command the limit lets it examine.
    for (uint16_t examined = 0; examined < ADVANCE_COMMANDS_MAX; examined++) {
        Mission_Command cmd;
        if (!get_next_cmd(i, cmd, true, true)) {
            return false;
        }
        if (is_nav_cmd(cmd)) {
            // The previous command has to be saved before _nav_cmd is overwritten just below.
            _prev_nav_cmd_id = _nav_cmd.id;
            _prev_nav_cmd_index = _nav_cmd.index;
            if (has_lat_lng(cmd)) {
                _prev_nav_cmd_wp_index = _nav_cmd.index;
            }
            _nav_cmd = cmd;
            // A refused start leaves the flag false, so the next update() moves on from this
            // index.
            _nav_cmd_loaded = start_command(_nav_cmd);
            // The newest history entry is the waypoint that was being flown to at the
            // interruption. Once it is started again the rewind is over, and history and jump
            // counting resume.
            if (_resuming_mission && _nav_cmd.index == _wp_history[WP_HISTORY_MAX - 1]) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mission: Returned to interrupted WP");
                _resuming_mission = false;
            } else if (!_resuming_mission && _repeat_dist > 0 && has_lat_lng(_nav_cmd)) {
                // While resuming the history keeps the interrupted waypoint as newest.
                add_wp_history(_nav_cmd.index);
            }
            // No do command was met on the way, so advance_current_do_cmd has nothing to look for
            // until the next navigation command.
            if (!_do_cmd_loaded) {
                _do_cmd_all_done = true;
            }
            return true;
        }
        // Only the first do command of the group starts here. With do commands at 2 and 3 and
        // navigation at 4, command 2 starts, then 4, and update() starts 3 later, while 4 is
        // active.
        if (!_do_cmd_loaded) {
            _do_cmd = cmd;
            _do_cmd_loaded = true;
            start_command(_do_cmd);
        }
        // Continues from the command found, not from `i`, because a jump may have led elsewhere.
        i = uint16_t(cmd.index + 1);
    }
    return false;
}

void NV_Mission::advance_current_do_cmd()
{
    if (_state != State::RUNNING || _do_cmd_all_done) {
        return;
    }
    // The do commands after the current one, or after the navigation command when none
    // ran yet.
    uint16_t after = _do_cmd.index != CMD_INDEX_NONE ? _do_cmd.index : _nav_cmd.index;
    const uint16_t start_index = after == CMD_INDEX_NONE ? 1 : uint16_t(after + 1);
    Mission_Command cmd;
    // The next command being a navigation command also ends up here. The flag then spares further
    // searches until advance_current_nav_cmd clears it.
    if (start_index >= num_commands() || !get_next_do_cmd(start_index, cmd)) {
        _do_cmd_all_done = true;
        return;
    }
    _do_cmd = cmd;
    _do_cmd_loaded = true;
    start_command(_do_cmd);
}

// --- Run control -------------------------------------------------------------------

void NV_Mission::refresh_exit_position()
{
    // Without a position, 0/0 marks the exit point as unknown, and calc_rewind_pos then refuses to
    // rewind.
    if (!vehicle_location(_exit_position)) {
        _exit_position.lat = 0;
        _exit_position.lng = 0;
    }
}

// To be called regularly while the mission runs. Each call settles the navigation command first,
// then takes at most one step with the do commands.
void NV_Mission::update()
{
    if (_state != State::RUNNING || num_commands() == 0) {
        return;
    }
    // Refreshed on every running pass, so after the mission stops the value left is the place
    // where it was interrupted.
    refresh_exit_position();
    if (_last_change_time_ms != _last_change_seen_ms) {
        _last_change_seen_ms = _last_change_time_ms;
    }
    // Stored before any advance below, so it is the command that was current when the call began.
    hal.util->persistent_data.mission_wp = _nav_cmd.index;
    if (!_nav_cmd_loaded || _nav_cmd.index == CMD_INDEX_NONE) {
        if (!advance_current_nav_cmd()) {
            complete();
            return;
        }
    } else if (verify_command(_nav_cmd)) {
        // Has to come before the advance, which refuses to move while a command is loaded; the
        // mission would otherwise complete at its first finished command.
        _nav_cmd_loaded = false;
        if (!advance_current_nav_cmd()) {
            complete();
            return;
        }
    }
    if (!_do_cmd_loaded) {
        advance_current_do_cmd();
    } else if (verify_command(_do_cmd)) {
        // Only the flag is cleared; the next do command starts on the following call.
        _do_cmd_loaded = false;
    }
}

void NV_Mission::complete()
{
    // Set before the callback, so the vehicle sees a completed mission and a start() made from
    // inside it is not undone.
    _state = State::COMPLETE;
    _in_landing_sequence = false;
    if (!_mission_complete_fn.empty()) {
        _mission_complete_fn();
    }
}

void NV_Mission::start()
{
    // Advancing works only in RUNNING, and reset() leaves the state alone, so it is set first.
    _state = State::RUNNING;
    reset();
    if (!advance_current_nav_cmd()) {
        complete();
    }
}

// Forgets all progress: active commands, jump counts, waypoint history and, through
// reset_wp_history, the resume distance. The stored commands stay.
void NV_Mission::reset()
{
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;
    _in_landing_sequence = false;
    _prev_nav_cmd_id = 0;
    _prev_nav_cmd_index = CMD_INDEX_NONE;
    _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    reset_jump_tracking();
    reset_wp_history();
}

void NV_Mission::start_or_resume()
{
    // _force_resume overrides the restart setting once; it is cleared after the resume it caused.
    if (_restart.get() == 1 && !_force_resume) {
        start();
        return;
    }
    resume();
    _force_resume = false;
}

// Moves the mission to an index. In RUNNING the commands there start at once; otherwise they are
// only loaded and the state becomes STOPPED. The landing flag and the waypoint history are reset
// even when the index is then refused.
bool NV_Mission::set_current_cmd(uint16_t index)
{
    if (get_command_id(index) != CMD_DO_LAND_START) {
        _in_landing_sequence = false;
    }
    reset_wp_history();
    // Index 0 is never run, as it is turned into 1 below, so a store with one command has nothing
    // to go to.
    if (index >= num_commands() || num_commands() == 1) {
        return false;
    }
    _do_cmd.index = CMD_INDEX_NONE;
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;
    // Going to the beginning, or moving on after completion, counts as a new run, so jumps may
    // repeat in full again. A move within an unfinished run keeps their counts.
    if (index == 0 || _state == State::COMPLETE) {
        _prev_nav_cmd_id = 0;
        _prev_nav_cmd_index = CMD_INDEX_NONE;
        _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
        reset_jump_tracking();
        if (index == 0) {
            index = 1;
        }
    }
    if (_state == State::RUNNING) {
        if (!advance_current_nav_cmd(index)) {
            complete();
            return false;
        }
        return true;
    }
    // Loaded without starting, for a later resume.
    while (!_nav_cmd_loaded) {
        Mission_Command cmd;
        if (!get_next_cmd(index, cmd, true, true)) {
            // With no navigation command ahead, the cleared index makes a later resume() begin the
            // mission again.
            _nav_cmd.index = CMD_INDEX_NONE;
            return false;
        }
        if (is_nav_cmd(cmd)) {
            _nav_cmd = cmd;
            _nav_cmd_loaded = true;
        } else if (_do_cmd.index == CMD_INDEX_NONE) {
            _do_cmd = cmd;
            _do_cmd_loaded = true;
        }
        index = uint16_t(cmd.index + 1);
    }
    if (_do_cmd.index == CMD_INDEX_NONE) {
        _do_cmd_all_done = true;
    }
    // Also replaces COMPLETE, so that resume() continues from the chosen command instead of
    // restarting.
    _state = State::STOPPED;
    return true;
}

bool NV_Mission::restart_current_nav_cmd()
{
    if (_state != State::RUNNING || _nav_cmd.index == 0 || _nav_cmd.index >= num_commands()) {
        return false;
    }
    // Goes through the full index change, so the waypoint history and resume distance are lost
    // while the jump counts are kept.
    return set_current_cmd(_nav_cmd.index);
}

bool NV_Mission::jump_to_tag(uint16_t tag)
{
    const uint16_t index = find_jump_tag(tag);
    // The mission goes to the tag command itself, so the do commands after it run before the next
    // navigation command.
    return index != 0 && set_current_cmd(index);
}

// --- Resume ------------------------------------------------------------------------

void NV_Mission::reset_wp_history()
{
    for (uint16_t &entry : _wp_history) {
        entry = CMD_INDEX_NONE;
    }
    _resume_cmd.index = CMD_INDEX_NONE;
    _resuming_mission = false;
    // The distance goes with the history, so a mission that should rewind has to set it again.
    _repeat_dist = 0;
}

void NV_Mission::add_wp_history(uint16_t index)
{
    // Shifts everything down one place, dropping the oldest. The newest is last and unused entries
    // gather at the front, an order both the rewind and the "returned" check depend on.
    memmove(_wp_history, _wp_history + 1, sizeof(_wp_history) - sizeof(_wp_history[0]));
    _wp_history[WP_HISTORY_MAX - 1] = index;
}

uint8_t NV_Mission::num_wp_history() const
{
    uint8_t n = 0;
    for (uint16_t entry : _wp_history) {
        n += entry != CMD_INDEX_NONE ? 1 : 0;
    }
    return n;
}

void NV_Mission::resume()
{
    // A completed mission starts over, a running one is left alone. A stopped one rewinds if that
    // is set up, and otherwise restarts its pending commands.
    if (_state == State::COMPLETE) {
        start();
        return;
    }
    if (_state == State::RUNNING) {
        return;
    }
    // Has to be set before set_current_cmd below, which would only load the commands in any other
    // state.
    _state = State::RUNNING;
    // Read again from storage, since the stored command may have changed while the mission was
    // stopped.
    if (_nav_cmd.index == CMD_INDEX_NONE || !read_cmd_from_storage(_nav_cmd.index, _nav_cmd)) {
        start();
        return;
    }
    // Two entries are the least that work: the waypoint being flown to and one already passed.
    if (_repeat_dist > 0 && num_wp_history() >= 2) {
        // When the rewind itself was interrupted, the earlier resume point is used again and not
        // moved further back.
        if (!_resuming_mission) {
            calc_rewind_pos(_resume_cmd);
        }
        if (_resume_cmd.index != CMD_INDEX_NONE && start_command(_resume_cmd)) {
            _nav_cmd = _resume_cmd;
            _nav_cmd_loaded = true;
            _resuming_mission = true;
            return;
        }
    }
    // A pending do command comes before its navigation command, so starting from it brings both
    // back. Otherwise the navigation command alone is started again.
    if (_do_cmd_loaded && _do_cmd.index != CMD_INDEX_NONE) {
        set_current_cmd(_do_cmd.index);
    } else if (_nav_cmd_loaded) {
        set_current_cmd(_nav_cmd.index);
    }
}

// Walks back from the exit position over the waypoints passed until `_repeat_dist` is
// used up, and puts the resume point that far back on the path.
bool NV_Mission::calc_rewind_pos(Mission_Command &rewind_cmd)
{
    if (num_wp_history() < 2 || (_exit_position.lat == 0 && _exit_position.lng == 0)) {
        return false;
    }
    float remaining = _repeat_dist;
    Location newer = _exit_position;
    float leg = 0;
    Mission_Command cmd;
    bool found = false;
    // Skips the newest entry, the waypoint not yet reached, and goes from newer to older until the
    // free entries begin.
    for (int8_t i = WP_HISTORY_MAX - 2; i >= 0 && _wp_history[i] != CMD_INDEX_NONE; i--) {
        if (!read_cmd_from_storage(_wp_history[i], cmd)) {
            return false;
        }
        found = true;
        // Example with 50 m to repeat, 30 m past B, and A 40 m before B: the leg to B leaves 20 m,
        // the leg to A leaves -20 m, and the walk stops at A.
        leg = newer.get_distance(cmd.location());
        remaining -= leg;
        if (remaining <= 0) {
            break;
        }
        newer = cmd.location();
    }
    if (!found) {
        return false;
    }
    // Keeps the waypoint's index, so the mission carries on from there in the normal order. If the
    // history runs out before the distance does, the oldest waypoint itself is the resume point.
    rewind_cmd = cmd;
    if (remaining < 0 && leg > 0) {
        // Past the resume waypoint: back along the leg toward the newer point.
        Location loc = cmd.location();
        // In the example above 20 / 40 gives 0.5, so the point lies halfway from A to B, 20 m
        // before B and 50 m back along the path.
        const float fraction = -remaining / leg;
        const Vector3f to_newer = loc.get_distance_NED(newer);
        loc.offset(to_newer.x * fraction, to_newer.y * fraction);
        // z points down in metres while alt counts up in centimetres. With the newer point 10 m
        // higher, z is -10, and a fraction of 0.5 raises alt by 500.
        loc.alt -= int32_t(to_newer.z * fraction * 100);
        rewind_cmd.set_location(loc);
    }
    return true;
}

// --- Landing and takeoff -----------------------------------------------------------

uint16_t NV_Mission::get_landing_sequence_start()
{
    // Picks the landing start nearest to the vehicle. The answer 0 means none was found or the
    // position is unknown; index 0 is not searched.
    Location current;
    if (!vehicle_location(current)) {
        return 0;
    }
    uint16_t best = 0;
    float best_distance = -1;
    for (uint16_t i = 1; i < num_commands(); i++) {
        Mission_Command cmd;
        if (get_command_id(i) != CMD_DO_LAND_START || !read_cmd_from_storage(i, cmd)) {
            continue;
        }
        Location loc = cmd.location();
        // A landing start without a position is measured by the navigation command that follows
        // it, and is skipped if there is none.
        if (loc.lat == 0 && loc.lng == 0 && loc.alt == 0) {
            Mission_Command nav;
            if (!get_next_nav_cmd(i, nav)) {
                continue;
            }
            loc = nav.location();
        }
        float distance = current.get_distance(loc);
        int32_t alt_cm;
        // Height counts only when both altitudes can be put in the same frame; otherwise the
        // horizontal distance is used alone. A point 300 m away and 400 m higher counts as 500 m.
        if (loc.get_alt_cm(current.get_alt_frame(), alt_cm)) {
            const float dz = (alt_cm - current.alt) * 0.01f;
            distance = sqrtf(distance * distance + dz * dz);
        }
        // A negative best means nothing has been chosen yet. At equal distance the lower index
        // stays.
        if (best_distance < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

bool NV_Mission::jump_to_landing_sequence()
{
    const uint16_t index = get_landing_sequence_start();
    if (index != 0 && set_current_cmd(index)) {
        // In this state set_current_cmd has only loaded the commands, so they still need starting.
        if (_state == State::STOPPED) {
            resume();
        }
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Landing sequence start");
        // Set last, because both set_current_cmd and resume() can clear the flag on the way.
        _in_landing_sequence = true;
        return true;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Unable to start landing sequence");
    return false;
}

// Tells whether a takeoff comes next, looking past delays. Jumps are followed without being
// counted, so asking does not change how the mission runs.
bool NV_Mission::is_takeoff_next(uint16_t start_index)
{
    for (uint8_t n = 0; n < TAKEOFF_SEARCH_MAX; n++) {
        Mission_Command cmd;
        // Each round starts one index further, so the same command may be found again. From 5,
        // with a do command at 5, a delay at 6 and a takeoff at 7, the delay is found twice and
        // then the takeoff.
        if (!get_next_nav_cmd(uint16_t(start_index + n), cmd)) {
            return false;
        }
        switch (cmd.id) {
        case CMD_NAV_TAKEOFF:
        case CMD_NAV_TAKEOFF_LOCAL:
        case CMD_NAV_VTOL_TAKEOFF:
            return true;
        case CMD_NAV_DELAY:
        case CMD_DO_AUX_FUNCTION:
            continue;
        default:
            return false;
        }
    }
    return false;
}

bool NV_Mission::starts_with_takeoff_cmd()
{
    // With the restart setting on, or with no current command, the mission would begin at index 1,
    // so the search does too. Otherwise it begins at the current command.
    if (_restart.get() != 0 || _nav_cmd.index == CMD_INDEX_NONE) {
        return is_takeoff_next(1);
    }
    return is_takeoff_next(_nav_cmd.index);
}

bool NV_Mission::continue_after_land_check_for_takeoff()
{
    if ((_options.get() & OPTION_CONTINUE_AFTER_LAND) == 0 || _nav_cmd.index == CMD_INDEX_NONE) {
        return false;
    }
    // Looks from the command after the current one, so the current one is not examined itself.
    return is_takeoff_next(uint16_t(_nav_cmd.index + 1));
}
