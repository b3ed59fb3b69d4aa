/*
 * Stores, counts and looks up mission commands. init() sizes the list from the storage area and
 * must run before stored records can be read or written, because the capacity is 0 until then.
 * Commands pass through encode_record and decode_record on their way to and from storage, with the
 * shared semaphore held around the raw block access. Writes and truncation stamp
 * _last_change_time_ms, which the terrain check here and the change detector use to notice edits.
 */
#include "control/mission/mission.h"

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/storage/storage_manager.h"
#include "estimation/ahrs/ahrs.h"

HAL_Semaphore NV_Mission::_rsem;
NV_Mission *NV_Mission::_singleton;

namespace {

const StorageAccess &storage()
{
    static const StorageAccess area(StorageManager::AREA_MISSION);
    return area;
}

constexpr uint16_t CMD_NAV_WAYPOINT = 16;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Mission::var_info[] = {
    // Number of stored commands, home included.
    PARAM_ROW_FLAGS("TOTAL", 0, NV_Mission, _cmd_total, 0, NV_Param::FLAG_INTERNAL_USE_ONLY),
    // 1 restarts the mission from its first command whenever Auto starts it; 0 resumes.
    PARAM_ROW("RESTART", 1, NV_Mission, _restart, 0),
    // Bit 0: clear the mission at start-up; bit 2: continue after a landing when a
    // takeoff follows.
    PARAM_ROW("OPTIONS", 2, NV_Mission, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Mission::NV_Mission()
{
    NV_Param::setup_object_defaults(this, var_info);
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    reset_wp_history();
    reset_jump_tracking();
    _singleton = this;
}

void NV_Mission::init()
{
    const uint16_t size = storage().size();
    // An area of 1504 bytes gives (1504 - 4) / 15 = 100 records.
    _commands_max = size > HEADER_SIZE + RECORD_SIZE ? uint16_t((size - HEADER_SIZE) / RECORD_SIZE) : 0;
    if (_cmd_total.get() > int16_t(_commands_max) || _cmd_total.get() < 0) {
        // Read as 0 at every start: it covers no record.
        _stored_total.set_unsaved(0);
    }
    check_eeprom_version();
    reset_jump_tracking();
    if (_options.get() & OPTION_CLEAR_ON_BOOT) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Clearing Mission");
        clear();
    }
    _last_change_time_ms = NV_HAL::millis();
}

void NV_Mission::check_eeprom_version()
{
    WITH_SEMAPHORE(_rsem);
    if (storage().read_uint32(0) != VERSION) {
        // The count drops to 0 before the new version word is written, so records in the old
        // format are not counted under the new version.
        truncate(0);
        _stored_total.before_write();
        storage().write_uint32(0, VERSION);
    }
}

bool NV_Mission::read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const
{
    cmd = Mission_Command{};
    // Home comes from the attitude reference and not from slot 0, so this succeeds even in an
    // empty mission.
    if (index == 0) {
        cmd.id = CMD_NAV_WAYPOINT;
        const NV_AHRS *ahrs = NV_AHRS::get_singleton();
        if (ahrs != nullptr) {
            cmd.set_location(ahrs->get_home());
        }
        return true;
    }
    if (index >= num_commands() || index >= _commands_max) {
        return false;
    }
    uint8_t record[RECORD_SIZE];
    {
        WITH_SEMAPHORE(_rsem);
        if (!storage().read_block(record, record_offset(index), RECORD_SIZE)) {
            return false;
        }
    }
    decode_record(record, cmd);
    cmd.index = index;
    return true;
}

bool NV_Mission::write_cmd_to_storage(uint16_t index, const Mission_Command &cmd)
{
    // Checked against the capacity and not the count, since add_cmd writes one slot past the last
    // counted record.
    if (index >= _commands_max) {
        return false;
    }
    uint8_t record[RECORD_SIZE];
    encode_record(cmd, record);
    _stored_total.before_write();
    bool ok;
    {
        WITH_SEMAPHORE(_rsem);
        ok = storage().write_block(record_offset(index), record, RECORD_SIZE);
    }
    _last_change_time_ms = NV_HAL::millis();
    return ok;
}

bool NV_Mission::add_cmd(Mission_Command &cmd)
{
    // The record is written before the count grows, so a failed write leaves the count as it was.
    // In an empty mission the command takes slot 0, which reads back as home.
    const uint16_t index = num_commands();
    if (!write_cmd_to_storage(index, cmd)) {
        return false;
    }
    cmd.index = index;
    _stored_total.set(index + 1);
    return true;
}

bool NV_Mission::replace_cmd(uint16_t index, const Mission_Command &cmd)
{
    return index < num_commands() && write_cmd_to_storage(index, cmd);
}

void NV_Mission::truncate(uint16_t count)
{
    // The list can shrink here but not grow; records beyond the new count stay in storage and are
    // no longer read.
    if (num_commands() > count) {
        _stored_total.set(count);
        _last_change_time_ms = NV_HAL::millis();
    }
}

bool NV_Mission::clear()
{
    // A mission that is running while the vehicle is armed is kept, and the call fails.
    if (_state == State::RUNNING && hal.util->get_soft_armed()) {
        return false;
    }
    truncate(0);
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    _state = State::STOPPED;
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    return true;
}

uint16_t NV_Mission::get_command_id(uint16_t index) const
{
    if (index >= num_commands() || index >= _commands_max) {
        return 0;
    }
    uint8_t head[3];
    {
        WITH_SEMAPHORE(_rsem);
        if (!storage().read_block(head, record_offset(index), sizeof(head))) {
            return 0;
        }
    }
    // Id 42703 is stored as 0, 0xCF, 0xA6, while an id such as 16 is its own first byte.
    return head[0] <= 1 ? uint16_t(head[1] | (head[2] << 8)) : head[0];
}

bool NV_Mission::get_item(uint16_t index, mavlink_mission_item_int_t &item) const
{
    Mission_Command cmd;
    // The count is tested here because reading index 0 succeeds even with no commands.
    if (index < num_commands() && read_cmd_from_storage(index, cmd) && mission_cmd_to_mavlink_int(cmd, item)) {
        item.target_system = 1;
        item.target_component = 1;
        item.seq = index;
        item.current = index == _nav_cmd.index ? 1 : 0;
        item.autocontinue = 1;
        return true;
    }
    item.command = 0xFFFF;
    return false;
}

bool NV_Mission::contains_item(uint16_t id) const
{
    for (uint16_t i = 1; i < num_commands(); i++) {
        if (get_command_id(i) == id) {
            return true;
        }
    }
    return false;
}

bool NV_Mission::contains_terrain_alt_items()
{
    // The flag is needed beside the time stamp, because both stamps start at 0.
    if (_terrain_alt_checked && _terrain_alt_checked_ms == _last_change_time_ms) {
        return _contains_terrain_alt_items;
    }
    _contains_terrain_alt_items = false;
    for (uint16_t i = 1; i < num_commands(); i++) {
        Mission_Command cmd;
        // Content byte 0 holds location flags only in commands that store a location; in others
        // the same bit belongs to a parameter.
        if (read_cmd_from_storage(i, cmd) && stores_location(cmd.id) && cmd.location().flags.alt_terrain) {
            _contains_terrain_alt_items = true;
            break;
        }
    }
    _terrain_alt_checked = true;
    _terrain_alt_checked_ms = _last_change_time_ms;
    return _contains_terrain_alt_items;
}

namespace NV {
NV_Mission *mission() { return NV_Mission::get_singleton(); }
}  // namespace NV
