/*
 * Gives file access one item-based view of three stores: the mission, the fence and the rally
 * points. Reads pick the store by type and produce mission items; writes go through separate calls
 * for each store, because they differ in how they are filled. Mission items are appended or
 * replaced one by one, the fence is written as a whole list, and rally points are cut to a length
 * and then appended. Rally points have their own storage form, so item_to_rally and rally_to_item
 * convert between it and mission items, checking ranges and altitude frames.
 */
#include "control/mission/mission_file_stores.h"

#include <math.h>

namespace {

// Each altitude frame has a plain and an INT number. Both are accepted when an item comes in, but
// rally_to_item writes only the plain one, so 6 comes back as 3.
constexpr uint8_t FRAME_GLOBAL = 0;
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT = 3;
constexpr uint8_t FRAME_GLOBAL_INT = 5;
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT_INT = 6;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT = 10;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT_INT = 11;

}  // namespace

bool NV_MissionStores::exists(Type type) { return type != Type::FENCE || _fence != nullptr; }

uint32_t NV_MissionStores::num_items(Type type)
{
    switch (type) {
    case Type::MISSION:
        return _mission.num_commands();
    case Type::FENCE:
        return _fence != nullptr ? _fence->num_items() : 0;
    case Type::RALLY:
        return _rally.get_rally_total();
    }
    return 0;
}

bool NV_MissionStores::get_item(Type type, uint32_t index, mavlink_mission_item_int_t &item)
{
    switch (type) {
    case Type::MISSION:
        // Checked before narrowing: index 65536 would otherwise become 0 and return the wrong
        // item.
        return index <= 0xFFFF && _mission.get_item(uint16_t(index), item);
    case Type::FENCE:
        return _fence != nullptr && _fence->get_item(index, item);
    case Type::RALLY: {
        RallyLocation point;
        // Rally indexes are 8 bits wide, so 256 is refused here instead of wrapping to 0.
        if (index > 0xFF || !_rally.get_rally_point_with_index(uint8_t(index), point) ||
            !rally_to_item(point, item)) {
            return false;
        }
        // Set after the conversion, which clears the whole item first.
        item.seq = uint16_t(index);
        return true;
    }
    }
    return false;
}

bool NV_MissionStores::mission_store(uint32_t index, const mavlink_mission_item_int_t &item)
{
    NV_Mission::Mission_Command cmd;
    if (index > 0xFFFF || NV_Mission::mavlink_int_to_mission_cmd(item, cmd) != NV_Mission::ACCEPTED) {
        return false;
    }
    // An index equal to the count extends the mission by one; other indexes go to replace_cmd.
    // Writing a new mission in order from 0 thus appends each item.
    if (index == _mission.num_commands()) {
        return _mission.add_cmd(cmd);
    }
    return _mission.replace_cmd(uint16_t(index), cmd);
}

bool NV_MissionStores::fence_write(const mavlink_mission_item_int_t *items, uint16_t count)
{
    return _fence != nullptr && _fence->write(items, count);
}

bool NV_MissionStores::rally_truncate(uint32_t count)
{
    // Clamped, not just cast: a count of 256 would become 0 and drop every point.
    _rally.truncate(count > 0xFF ? 0xFF : uint8_t(count));
    return true;
}

bool NV_MissionStores::rally_append(const mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    return item_to_rally(item, point) == NV_Mission::ACCEPTED && _rally.append(point);
}

// Each refusal names the field at fault. `point` is meaningful only when the result is ACCEPTED,
// since an unknown frame is found after it has been cleared.
NV_Mission::Result NV_MissionStores::item_to_rally(const mavlink_mission_item_int_t &item, RallyLocation &point)
{
    if (item.command != CMD_NAV_RALLY_POINT) {
        return NV_Mission::UNSUPPORTED;
    }
    if (!check_lat(item.x)) {
        return NV_Mission::INVALID_PARAM5_X;
    }
    if (!check_lng(item.y)) {
        return NV_Mission::INVALID_PARAM6_Y;
    }
    // Written as a negated range so that NaN is refused too. The limits are those of the int16_t
    // altitude stored below, where the fraction is cut: 12.7 becomes 12.
    if (!(item.z >= -32768 && item.z <= 32767)) {
        return NV_Mission::INVALID_PARAM7;
    }
    point = RallyLocation{};
    Location::AltFrame frame;
    switch (item.frame) {
    case FRAME_GLOBAL:
    case FRAME_GLOBAL_INT:
        frame = Location::AltFrame::ABSOLUTE;
        break;
    case FRAME_GLOBAL_RELATIVE_ALT:
    case FRAME_GLOBAL_RELATIVE_ALT_INT:
        frame = Location::AltFrame::ABOVE_HOME;
        break;
    case FRAME_GLOBAL_TERRAIN_ALT:
    case FRAME_GLOBAL_TERRAIN_ALT_INT:
        frame = Location::AltFrame::ABOVE_TERRAIN;
        break;
    default:
        return NV_Mission::UNSUPPORTED_FRAME;
    }
    point.flags = uint8_t(NV_Rally::FLAG_FRAME_VALID | (uint8_t(frame) << NV_Rally::FRAME_SHIFT));
    point.lat = item.x;
    point.lng = item.y;
    point.alt = int16_t(item.z);
    return NV_Mission::ACCEPTED;
}

bool NV_MissionStores::rally_to_item(const RallyLocation &point, mavlink_mission_item_int_t &item)
{
    item = mavlink_mission_item_int_t{};
    // The frame for points stored without a valid frame flag.
    item.frame = FRAME_GLOBAL_RELATIVE_ALT;
    if (point.flags & NV_Rally::FLAG_FRAME_VALID) {
        switch (Location::AltFrame((point.flags >> NV_Rally::FRAME_SHIFT) & 3)) {
        case Location::AltFrame::ABSOLUTE:
            item.frame = FRAME_GLOBAL;
            break;
        case Location::AltFrame::ABOVE_TERRAIN:
            item.frame = FRAME_GLOBAL_TERRAIN_ALT;
            break;
        case Location::AltFrame::ABOVE_HOME:
            item.frame = FRAME_GLOBAL_RELATIVE_ALT;
            break;
        // No item frame is mapped to this one, so the point cannot be reported. `item` has already
        // been overwritten by then.
        case Location::AltFrame::ABOVE_ORIGIN:
            return false;
        }
    }
    item.command = CMD_NAV_RALLY_POINT;
    item.x = point.lat;
    item.y = point.lng;
    item.z = float(point.alt);
    item.autocontinue = 1;
    return true;
}
