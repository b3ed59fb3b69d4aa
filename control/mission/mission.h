#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/bound_function.h"
#include "board/hal/functor.h"
#include "core/location/location.h"
#include "core/param/param.h"
#include "core/param/stored_count.h"
#include "mavlink/messages.h"

// The mission: a numbered list of MAVLink commands kept in the mission storage area,
// with the conversions to and from MISSION_ITEM_INT. Index 0 is always home.
//
// It also runs the list: one navigation command and at most one do command are active
// at a time, started and verified through the vehicle's callbacks; DO_JUMPs are followed
// with per-jump repeat counters; a landing sequence can be jumped to; an interrupted
// mission resumes some distance before the point where it was left.
//
// Stored format: a uint32 version word at offset 0, then command i in the 15 bytes at
// 4 + 15 i. A command id up to 255 is kept whole (id, p1, 12 content bytes); a larger id
// takes a marker byte and a 16-bit id and keeps only 10 content bytes.
class NV_Mission {
public:
    static constexpr uint32_t VERSION = 26030;
    static constexpr uint16_t HEADER_SIZE = 4;
    static constexpr uint16_t RECORD_SIZE = 15;
    static constexpr uint8_t CONTENT_SIZE = 12;

    // MAV_MISSION_RESULT numbers.
    enum Result : uint8_t {
        ACCEPTED = 0,
        UNSUPPORTED_FRAME = 2,
        UNSUPPORTED = 3,
        INVALID = 5,
        INVALID_PARAM1 = 6,
        INVALID_PARAM2 = 7,
        INVALID_PARAM3 = 8,
        INVALID_PARAM4 = 9,
        INVALID_PARAM5_X = 10,
        INVALID_PARAM6_Y = 11,
        INVALID_PARAM7 = 12,
    };

    enum class State : uint8_t { STOPPED = 0, RUNNING = 1, COMPLETE = 2 };

    static constexpr uint16_t CMD_INDEX_NONE = 0xFFFF;
    static constexpr uint8_t JUMP_TRACKING_MAX = 15;
    static constexpr uint8_t WP_HISTORY_MAX = 7;
    // DO_JUMPs followed in one search for the next command.
    static constexpr uint8_t JUMPS_PER_SEARCH_MAX = 64;
    // Commands examined in one advance to the next navigation command.
    static constexpr uint8_t ADVANCE_COMMANDS_MAX = 255;
    // Times run of a jump that found no tracking entry: never taken.
    static constexpr int16_t JUMP_TIMES_MAX = 32767;

    // MIS_OPTIONS bits.
    static constexpr int16_t OPTION_CLEAR_ON_BOOT = 1 << 0;
    static constexpr int16_t OPTION_CONTINUE_AFTER_LAND = 1 << 2;

    // One decoded command. Bytes a command does not use are zero, so two commands
    // compare as records.
    struct Mission_Command {
        uint16_t index;
        uint16_t id;
        uint16_t p1;
        uint8_t content[CONTENT_SIZE];
        uint8_t type_specific_bits;

        // The location of a command that carries one.
        Location location() const;
        void set_location(const Location &loc);
        // The name used in messages; "?" for an unknown id.
        const char *type() const;

        bool operator==(const Mission_Command &other) const;
        bool operator!=(const Mission_Command &other) const { return !(*this == other); }
    };

    // The vehicle's callbacks: start a command (true when accepted and begun), verify it
    // (true when complete), and the end of the mission.
    using CommandFn = BoundFunction<bool(const Mission_Command &)>;

    NV_Mission();
    NV_Mission(const NV_Mission &) = delete;
    NV_Mission &operator=(const NV_Mission &) = delete;

    static NV_Mission *get_singleton() { return _singleton; }

    void init();

    uint16_t num_commands() const { return uint16_t(_cmd_total.get()); }
    uint16_t num_commands_max() const { return _commands_max; }
    uint32_t last_change_time_ms() const { return _last_change_time_ms; }

    // --- Running the mission (main thread) ---------------------------------------

    void set_callbacks(CommandFn cmd_start_fn, CommandFn cmd_verify_fn, Functor mission_complete_fn);
    // Where the vehicle's position comes from: the attitude reference unless a test
    // installs its own (null restores it).
    using LocationSource = bool (*)(Location &loc);
    static void set_location_source(LocationSource source);
    State state() const { return _state; }
    void start();
    void stop() { _state = State::STOPPED; }
    void resume();
    // Restarts with MIS_RESTART 1 unless a resume is forced; otherwise resumes.
    void start_or_resume();
    void set_force_resume(bool force) { _force_resume = force; }
    void reset();
    // One step of a running mission; Auto mode calls it every pass.
    void update();
    bool set_current_cmd(uint16_t index);
    bool restart_current_nav_cmd();
    bool jump_to_tag(uint16_t tag);
    bool jump_to_landing_sequence();
    // The nearest DO_LAND_START to the vehicle; 0 when none or without a position.
    uint16_t get_landing_sequence_start();
    void complete();

    const Mission_Command &get_current_nav_cmd() const { return _nav_cmd; }
    uint16_t get_current_nav_index() const { return _nav_cmd.index; }
    const Mission_Command &get_current_do_cmd() const { return _do_cmd; }
    uint16_t get_prev_nav_cmd_id() const { return _prev_nav_cmd_id; }
    uint16_t get_prev_nav_cmd_index() const { return _prev_nav_cmd_index; }
    uint16_t get_prev_nav_cmd_with_wp_index() const { return _prev_nav_cmd_wp_index; }
    bool get_in_landing_sequence_flag() const { return _in_landing_sequence; }
    void set_in_landing_sequence_flag(bool flag) { _in_landing_sequence = flag; }
    uint16_t get_repeat_dist() const { return _repeat_dist; }

    // Searches that follow jumps without counting them.
    bool get_next_nav_cmd(uint16_t start_index, Mission_Command &cmd);
    bool get_next_do_cmd(uint16_t start_index, Mission_Command &cmd);
    bool starts_with_takeoff_cmd();
    bool continue_after_land_check_for_takeoff();
    // Times the jump at `cmd` was taken (claims a tracking entry on first use).
    int16_t get_jump_times_run(const Mission_Command &cmd);

    bool read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const;
    bool write_cmd_to_storage(uint16_t index, const Mission_Command &cmd);
    bool add_cmd(Mission_Command &cmd);
    bool replace_cmd(uint16_t index, const Mission_Command &cmd);
    void truncate(uint16_t count);
    bool clear();
    uint16_t get_command_id(uint16_t index) const;

    static Result mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &item, Mission_Command &cmd);
    static bool mission_cmd_to_mavlink_int(const Mission_Command &cmd, mavlink_mission_item_int_t &item);
    static Result convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &item,
                                                           mavlink_mission_item_int_t &item_int);
    static Result convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &item_int,
                                                           mavlink_mission_item_t &item);
    // One command as its 15 stored bytes, and back (the index is not stored).
    static void encode_record(const Mission_Command &cmd, uint8_t record[RECORD_SIZE]);
    static void decode_record(const uint8_t record[RECORD_SIZE], Mission_Command &cmd);
    // Stored item `index` for the ground station; command 0xFFFF and false past the end.
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) const;

    bool contains_item(uint16_t id) const;
    bool contains_terrain_alt_items();
    static bool is_nav_cmd(const Mission_Command &cmd) { return is_nav_cmd_id(cmd.id); }
    static bool is_nav_cmd_id(uint16_t id);
    static bool is_landing_type_cmd(uint16_t id) { return id == 21 || id == 85 || id == 208; }
    static bool is_takeoff_type_cmd(uint16_t id) { return id == 22 || id == 84; }
    static bool stores_location(uint16_t id);

    // Taken around every storage access: the file-transfer thread reads and writes the
    // mission while the main thread runs it.
    static HAL_Semaphore &get_semaphore() { return _rsem; }

    static const NV_Param::GroupInfo var_info[];

private:
    void check_eeprom_version();
    uint16_t record_offset(uint16_t index) const { return uint16_t(HEADER_SIZE + RECORD_SIZE * index); }

    NV_Int16 _cmd_total;
    NV_Int8 _restart;
    NV_Int16 _options;
    // MIS_TOTAL saved in order with the records it covers.
    NV_StoredCountOf<NV_Int16> _stored_total{_cmd_total};

    uint32_t _last_change_time_ms = 0;
    uint16_t _commands_max = 0;
    bool _contains_terrain_alt_items = false;
    uint32_t _terrain_alt_checked_ms = 0;
    bool _terrain_alt_checked = false;

    // One DO_JUMP's times run; a free entry has index CMD_INDEX_NONE.
    struct JumpTracking {
        uint16_t index;
        int16_t num_times_run;
    };

    bool start_command(const Mission_Command &cmd);
    bool start_builtin_command(const Mission_Command &cmd, bool &handled);
    bool verify_command(const Mission_Command &cmd);
    bool get_next_cmd(uint16_t start_index, Mission_Command &cmd, bool increment_jump_count,
                      bool send_gcs_msg);
    uint16_t find_jump_tag(uint16_t tag) const;
    bool advance_current_nav_cmd(uint16_t start_index = 0);
    void advance_current_do_cmd();
    void reset_jump_tracking();
    void increment_jump_times_run(const Mission_Command &cmd, bool send_gcs_msg);
    void reset_wp_history();
    void add_wp_history(uint16_t index);
    uint8_t num_wp_history() const;
    bool calc_rewind_pos(Mission_Command &rewind_cmd);
    bool is_takeoff_next(uint16_t start_index);
    void refresh_exit_position();

    CommandFn _cmd_start_fn;
    CommandFn _cmd_verify_fn;
    Functor _mission_complete_fn;
    bool _force_resume = false;

    State _state = State::STOPPED;
    bool _nav_cmd_loaded = false;
    bool _do_cmd_loaded = false;
    bool _do_cmd_all_done = false;
    bool _in_landing_sequence = false;
    bool _resuming_mission = false;

    // Most recent waypoints passed, oldest first; the newest is the one flown to.
    uint16_t _wp_history[WP_HISTORY_MAX];
    uint16_t _repeat_dist = 0;  // m to rewind when resuming; 0 none

    Mission_Command _nav_cmd{};
    Mission_Command _do_cmd{};
    Mission_Command _resume_cmd{};
    uint16_t _prev_nav_cmd_id = 0;
    uint16_t _prev_nav_cmd_index = CMD_INDEX_NONE;
    uint16_t _prev_nav_cmd_wp_index = CMD_INDEX_NONE;
    Location _exit_position;

    JumpTracking _jump_tracking[JUMP_TRACKING_MAX];
    uint32_t _last_change_seen_ms = 0;

    static bool vehicle_location(Location &loc);

    static HAL_Semaphore _rsem;
    static NV_Mission *_singleton;
    static LocationSource _location_source;
};

namespace NV {
NV_Mission *mission();
}
