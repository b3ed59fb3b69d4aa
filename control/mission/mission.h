#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/location/location.h"
#include "core/param/param.h"
#include "core/param/stored_count.h"
#include "mavlink/messages.h"

// The mission: a numbered list of MAVLink commands kept in the mission storage area,
// with the conversions to and from MISSION_ITEM_INT. Index 0 is always home.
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

    NV_Mission();
    NV_Mission(const NV_Mission &) = delete;
    NV_Mission &operator=(const NV_Mission &) = delete;

    static NV_Mission *get_singleton() { return _singleton; }

    void init();

    uint16_t num_commands() const { return uint16_t(_cmd_total.get()); }
    uint16_t num_commands_max() const { return _commands_max; }
    uint32_t last_change_time_ms() const { return _last_change_time_ms; }
    State state() const { return _state; }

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

    // The running command indices; 0xFFFF when none.
    uint16_t _nav_cmd_index = 0xFFFF;
    uint16_t _do_cmd_index = 0xFFFF;
    bool _nav_cmd_loaded = false;
    bool _do_cmd_loaded = false;
    State _state = State::STOPPED;

    static HAL_Semaphore _rsem;
    static NV_Mission *_singleton;
};

namespace NV {
NV_Mission *mission();
}
