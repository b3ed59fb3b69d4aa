// The legacy fence points: FENCE_TOTAL counts them, point 0 is the return point, points
// 1 .. FENCE_TOTAL-2 are the vertices of the one inclusion polygon and point
// FENCE_TOTAL-1 closes it (the first vertex again, not stored).
#include "control/fence/polyfence_loader.h"

#include "gcs/gcs_mavlink.h"

namespace {

constexpr uint32_t MSG_ID_FENCE_POINT = 160;
constexpr uint32_t MSG_ID_FENCE_FETCH_POINT = 161;
constexpr uint8_t END = uint8_t(SK_PolyFenceType::END_OF_STORAGE);

}  // namespace

void SK_PolyFence_loader::handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (msg.msgid == MSG_ID_FENCE_POINT) {
        handle_msg_fence_point(link, msg);
    } else if (msg.msgid == MSG_ID_FENCE_FETCH_POINT) {
        handle_msg_fetch_fence_point(link, msg);
    }
}

// A total of 1 to 4 cannot hold a polygon; FENCE_TOTAL is signed, so negative ones too.
bool SK_PolyFence_loader::legacy_total_invalid() const
{
    const int8_t total = _total.get();
    return total != 0 && total <= 4;
}

void SK_PolyFence_loader::handle_msg_fence_point(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (!check_indexed()) {
        return;
    }
    mavlink_fence_point_t packet;
    mavlink_msg_fence_point_decode(&msg, &packet);
    const int total = _total.get();
    if (legacy_total_invalid()) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid FENCE_TOTAL");
        return;
    }
    if (packet.count != total) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid fence point, bad count (%u vs %u)", unsigned(packet.count),
                       unsigned(total));
        return;
    }
    if (packet.idx >= total) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid fence point, index past total (%u >= %u)", unsigned(packet.idx),
                       unsigned(total));
        return;
    }
    if (!check_latlng(packet.lat, packet.lng)) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid fence point, bad lat or lng");
        return;
    }
    if (!contains_compatible_fence() && !format()) {
        return;
    }
    const Vector2l point(int32_t(packet.lat * 1.0e7f), int32_t(packet.lng * 1.0e7f));
    if (packet.idx == 0) {
        const SK_PolyFenceIndex::FenceIndex *entry = get_or_create_return_point();
        if (entry == nullptr || !_storage->write_latlon(uint16_t(entry->storage_offset + 1), point)) {
            link.send_text(MAV_SEVERITY_WARNING, "PolyFence: storage write failed");
        }
        void_index();
        return;
    }
    uint16_t at;
    if (!hide_include_fence(at)) {
        return;
    }
    if (packet.idx == total - 1) {
        close_include_fence(at, uint8_t(packet.idx - 1));
    } else if (uint32_t(SK_PolyFenceIndex::vertex_offset(at, packet.idx)) + 1 > _storage->size() ||
               !_storage->write_latlon(SK_PolyFenceIndex::vertex_offset(at, uint16_t(packet.idx - 1)), point)) {
        link.send_text(MAV_SEVERITY_WARNING, "PolyFence: storage write failed");
    }
    void_index();
}

// While points replace the polygon it is not part of the fence: its type byte is the end
// of the stored records, and its vertices are written behind it. The closing point puts
// the count and the end record in place first and the type byte last, so that the stored
// fence never shows a polygon with vertices of two uploads.
bool SK_PolyFence_loader::hide_include_fence(uint16_t &offset)
{
    if (!check_indexed()) {
        return false;
    }
    const SK_PolyFenceIndex::FenceIndex *polygon = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    if (polygon == nullptr) {
        if (_total.get() <= 4) {
            return false;
        }
        offset = _index.end_offset();
        return true;
    }
    offset = polygon->storage_offset;
    const bool hidden = _storage->write_u8(offset, END) && _storage->sync();
    void_index();
    return hidden && check_indexed();
}

void SK_PolyFence_loader::close_include_fence(uint16_t at, uint8_t vertices)
{
    const uint16_t end = SK_PolyFenceIndex::vertex_offset(at, vertices);
    if (uint32_t(end) + 1 > _storage->size() || !_storage->write_u8(uint16_t(at + 1), vertices) ||
        !_storage->write_u8(end, END) || !_storage->sync()) {
        return;
    }
    _storage->write_u8(at, uint8_t(SK_PolyFenceType::INCLUSION_POLYGON));
}

// A new return point goes where the polygon starts; the polygon, or the vertices of one
// being uploaded, moves up by one return point while the area ends before it.
const SK_PolyFenceIndex::FenceIndex *SK_PolyFence_loader::get_or_create_return_point()
{
    if (!check_indexed()) {
        return nullptr;
    }
    const SK_PolyFenceIndex::FenceIndex *existing = _index.find_first(SK_PolyFenceType::RETURN_POINT);
    if (existing != nullptr) {
        return existing;
    }
    const SK_PolyFenceIndex::FenceIndex *polygon = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    const uint16_t at = polygon != nullptr ? polygon->storage_offset : _index.end_offset();
    const uint16_t to = uint16_t(at + SK_PolyFenceIndex::RETURN_POINT_SIZE);
    const uint32_t room = _storage->size() - uint32_t(to) - 1;
    uint32_t span = 0;
    if (polygon != nullptr) {
        span = SK_PolyFenceIndex::polygon_size(uint8_t(polygon->count));
    } else if (_total.get() > 4) {
        span = SK_PolyFenceIndex::polygon_size(uint8_t(_total.get() - 2));
        span = span < room ? span : room;  // as much of an upload as the area holds
    }
    if (uint32_t(to) + 1 > _storage->size() || span > room ||
        (polygon != nullptr && !(_storage->write_u8(at, END) && _storage->sync()))) {
        return nullptr;
    }
    for (uint32_t i = span; i > 1; i--) {
        uint8_t byte;
        if (!_storage->read_u8(uint16_t(at + i - 1), byte) || !_storage->write_u8(uint16_t(to + i - 1), byte)) {
            return nullptr;
        }
    }
    const bool moved =
        polygon != nullptr
            ? _storage->write_u8(to, uint8_t(SK_PolyFenceType::INCLUSION_POLYGON)) &&
                  _storage->write_u8(uint16_t(to + span), END)
            : _storage->write_u8(to, END);
    if (!moved || !_storage->write_latlon(uint16_t(at + 1), Vector2l()) || !_storage->sync() ||
        !_storage->write_u8(at, uint8_t(SK_PolyFenceType::RETURN_POINT))) {
        return nullptr;
    }
    void_index();
    return check_indexed() ? _index.find_first(SK_PolyFenceType::RETURN_POINT) : nullptr;
}

bool SK_PolyFence_loader::read_legacy_point(uint8_t idx, Vector2l &point)
{
    const SK_PolyFenceIndex::FenceIndex *polygon = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    const uint16_t vertex = idx == _total.get() - 1 ? 0 : uint16_t(idx - 1);
    if (polygon == nullptr || vertex >= polygon->count) {
        return true;  // not stored: answered as 0, 0
    }
    return _storage->read_latlon(SK_PolyFenceIndex::vertex_offset(polygon->storage_offset, vertex), point);
}

void SK_PolyFence_loader::handle_msg_fetch_fence_point(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (!check_indexed()) {
        return;
    }
    mavlink_fence_fetch_point_t packet;
    mavlink_msg_fence_fetch_point_decode(&msg, &packet);
    const int total = _total.get();
    if (!contains_compatible_fence()) {
        link.send_text(MAV_SEVERITY_WARNING, "Vehicle contains advanced fences");
        return;
    }
    if (legacy_total_invalid()) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid FENCE_TOTAL");
        return;
    }
    if (packet.idx >= total) {
        link.send_text(MAV_SEVERITY_WARNING, "Invalid fence point, index past total(%u >= %u)", unsigned(packet.idx),
                       unsigned(total));
        return;
    }
    Vector2l point;
    if (packet.idx == 0) {
        if (!get_return_point(point)) {
            link.send_text(MAV_SEVERITY_WARNING, "Failed to get return point");
            point = Vector2l();
        }
    } else if (!read_legacy_point(packet.idx, point)) {
        link.send_text(MAV_SEVERITY_WARNING, "Fence read failed");
        return;
    }
    if (!link.check_payload_size(MAVLINK_MSG_ID_FENCE_POINT_LEN)) {
        return;
    }
    mavlink_msg_fence_point_send(link.get_chan(), float(point.x) * 1.0e-7f, float(point.y) * 1.0e-7f, msg.sysid,
                                 msg.compid, packet.idx, uint8_t(total));
}
