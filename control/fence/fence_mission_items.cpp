/*
 * Translates between MAVLink mission items and fence items, and uses that translation to serve the
 * stored fence as a file. Reading fetches one stored item by index and converts it; writing
 * converts the whole list in memory first and only then hands it to the fence store. Polygons
 * travel as one item per vertex, each carrying the polygon's vertex count in param1, while circles
 * carry their radius there.
 */
#include "control/fence/fence_mission_items.h"

#include <new>

#include "core/internal_error/internal_error.h"

namespace SK_FenceMissionItems {

namespace {

constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT = 3;

// The frame is checked but not kept, because a fence item stores no altitude: an item received in
// frame 0 is read back in frame 3.
bool frame_supported(uint8_t frame)
{
    switch (frame) {
    case 0:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
        return true;
    default:
        return false;
    }
}

}  // namespace

NV_Mission::Result to_fence_item(const mavlink_mission_item_int_t &item, SK_PolyFenceItem &out)
{
    if (!frame_supported(item.frame)) {
        return NV_Mission::UNSUPPORTED_FRAME;
    }
    // Clears fields the command does not set, so a circle has vertex count 0 and a polygon vertex
    // has radius 0.
    out = SK_PolyFenceItem{};
    switch (item.command) {
    case CMD_NAV_FENCE_RETURN_POINT:
        out.type = SK_PolyFenceType::RETURN_POINT;
        break;
    case CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION:
    case CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION:
        // The range test comes before the cast because converting an out-of-range float to uint8_t
        // is undefined. 4.0 gives 4; 300.0 and NaN both give 0.
        out.type = item.command == CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION ? SK_PolyFenceType::INCLUSION_POLYGON
                                                                          : SK_PolyFenceType::EXCLUSION_POLYGON;
        // A count outside 0..255 becomes 0, which validation refuses.
        out.vertex_count = item.param1 >= 0.0f && item.param1 < 256.0f ? uint8_t(item.param1) : 0;
        break;
    case CMD_NAV_FENCE_CIRCLE_INCLUSION:
        out.type = SK_PolyFenceType::INCLUSION_CIRCLE;
        out.radius = item.param1;
        break;
    case CMD_NAV_FENCE_CIRCLE_EXCLUSION:
        out.type = SK_PolyFenceType::EXCLUSION_CIRCLE;
        out.radius = item.param1;
        break;
    default:
        return NV_Mission::UNSUPPORTED;
    }
    out.loc = Vector2l(item.x, item.y);
    return NV_Mission::ACCEPTED;
}

bool to_mission_item(const SK_PolyFenceItem &item, mavlink_mission_item_int_t &out)
{
    out = mavlink_mission_item_int_t{};
    switch (item.type) {
    case SK_PolyFenceType::INCLUSION_POLYGON:
    case SK_PolyFenceType::EXCLUSION_POLYGON:
        out.command = item.type == SK_PolyFenceType::INCLUSION_POLYGON ? CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION
                                                                       : CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION;
        out.param1 = float(item.vertex_count);
        break;
    case SK_PolyFenceType::INCLUSION_CIRCLE:
    case SK_PolyFenceType::EXCLUSION_CIRCLE:
        out.command = item.type == SK_PolyFenceType::INCLUSION_CIRCLE ? CMD_NAV_FENCE_CIRCLE_INCLUSION
                                                                      : CMD_NAV_FENCE_CIRCLE_EXCLUSION;
        out.param1 = item.radius;
        break;
    case SK_PolyFenceType::RETURN_POINT:
        out.command = CMD_NAV_FENCE_RETURN_POINT;
        break;
    // Circles stored with an integer radius also land here, so they must be turned into the plain
    // circle types first, as SK_PolyFenceIndex::get_item() does.
    default:
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return false;
    }
    out.frame = FRAME_GLOBAL_RELATIVE_ALT;
    out.mission_type = 1;
    out.x = item.loc.x;
    out.y = item.loc.y;
    return true;
}

}  // namespace SK_FenceMissionItems

bool SK_FenceFilePart::get_item(uint32_t index, mavlink_mission_item_int_t &item)
{
    SK_PolyFenceItem fence_item;
    // The range test must precede the cast: index 65536 would otherwise become 0 and return the
    // first item.
    if (index > 0xFFFF || !_fence.get_item(uint16_t(index), fence_item) ||
        !SK_FenceMissionItems::to_mission_item(fence_item, item)) {
        return false;
    }
    // Set last, since to_mission_item() resets the whole item.
    item.seq = uint16_t(index);
    return true;
}

// The first item that fails to convert stops the loop, and write_fence() is then not called, so a
// bad list does not reach the store. A count of 0 is valid and passes a null list.
bool SK_FenceFilePart::write(const mavlink_mission_item_int_t *items, uint16_t count)
{
    SK_PolyFenceItem *list = count == 0 ? nullptr : new (std::nothrow) SK_PolyFenceItem[count];
    if (count != 0 && list == nullptr) {
        return false;
    }
    bool ok = true;
    for (uint16_t i = 0; i < count && ok; i++) {
        ok = SK_FenceMissionItems::to_fence_item(items[i], list[i]) == NV_Mission::ACCEPTED;
    }
    ok = ok && _fence.write_fence(list, count);
    delete[] list;
    return ok;
}
