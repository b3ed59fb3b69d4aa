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
    const SK_PolyFenceIndex::FenceIndex *polygon = get_or_create_include_fence();
    if (polygon == nullptr) {
        return;
    }
    const uint16_t at = polygon->storage_offset;
    if (packet.idx == total - 1) {
        const uint8_t vertices = uint8_t(packet.idx - 1);
        _storage->write_u8(at, uint8_t(SK_PolyFenceType::INCLUSION_POLYGON));
        _storage->write_u8(uint16_t(at + 1), vertices);
        _storage->write_u8(SK_PolyFenceIndex::vertex_offset(at, vertices), END);
        void_index();
        return;
    }
    write_legacy_vertex(link, packet.idx, point);
    void_index();
}

// Vertex idx-1 of the inclusion polygon, growing its count to idx and moving the end
// record behind the vertex when it lies beyond.
bool SK_PolyFence_loader::write_legacy_vertex(GCS_MAVLINK &link, uint8_t idx, const Vector2l &point)
{
    const SK_PolyFenceIndex::FenceIndex *polygon = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    const uint16_t at = polygon->storage_offset;
    uint8_t stored = 0;
    if (_storage->read_u8(uint16_t(at + 1), stored) && stored < idx) {
        _storage->write_u8(uint16_t(at + 1), idx);
    }
    if (!_storage->write_latlon(SK_PolyFenceIndex::vertex_offset(at, uint16_t(idx - 1)), point)) {
        link.send_text(MAV_SEVERITY_WARNING, "PolyFence: storage write failed");
        return false;
    }
    const uint16_t after = SK_PolyFenceIndex::vertex_offset(at, idx);
    if (after > _index.end_offset()) {
        _storage->write_u8(after, END);
    }
    return true;
}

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
    uint16_t point_offset;
    if (polygon != nullptr) {
        // The polygon moves up by one return point, its last vertex first.
        const uint16_t from = polygon->storage_offset;
        const uint16_t to = uint16_t(from + SK_PolyFenceIndex::RETURN_POINT_SIZE);
        const uint16_t count = polygon->count;
        if (uint32_t(SK_PolyFenceIndex::vertex_offset(to, count)) + 1 > _storage->size()) {
            return nullptr;
        }
        for (int32_t k = int32_t(count) - 1; k >= 0; k--) {
            Vector2l v;
            if (!_storage->read_latlon(SK_PolyFenceIndex::vertex_offset(from, uint16_t(k)), v) ||
                !_storage->write_latlon(SK_PolyFenceIndex::vertex_offset(to, uint16_t(k)), v)) {
                return nullptr;
            }
        }
        if (!_storage->write_u8(uint16_t(to + 1), uint8_t(count)) ||
            !_storage->write_u8(to, uint8_t(SK_PolyFenceType::INCLUSION_POLYGON)) ||
            !_storage->write_u8(SK_PolyFenceIndex::vertex_offset(to, count), END)) {
            return nullptr;
        }
        point_offset = from;
    } else {
        point_offset = _index.end_offset();
        uint8_t byte = 0;
        if (!_storage->read_u8(point_offset, byte) || byte != END ||
            uint32_t(point_offset) + SK_PolyFenceIndex::RETURN_POINT_SIZE + 1 > _storage->size() ||
            !_storage->write_u8(uint16_t(point_offset + SK_PolyFenceIndex::RETURN_POINT_SIZE), END)) {
            return nullptr;
        }
    }
    if (!_storage->write_latlon(uint16_t(point_offset + 1), Vector2l()) ||
        !_storage->write_u8(point_offset, uint8_t(SK_PolyFenceType::RETURN_POINT))) {
        return nullptr;
    }
    void_index();
    return check_indexed() ? _index.find_first(SK_PolyFenceType::RETURN_POINT) : nullptr;
}

const SK_PolyFenceIndex::FenceIndex *SK_PolyFence_loader::get_or_create_include_fence()
{
    if (!check_indexed()) {
        return nullptr;
    }
    const SK_PolyFenceIndex::FenceIndex *existing = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    if (existing != nullptr) {
        return existing;
    }
    if (_total.get() <= 4) {
        return nullptr;
    }
    const uint16_t at = _index.end_offset();
    if (uint32_t(at) + SK_PolyFenceIndex::POLYGON_HEADER_SIZE + 1 > _storage->size() ||
        !_storage->write_u8(uint16_t(at + 2), END) || !_storage->write_u8(uint16_t(at + 1), 0) ||
        !_storage->write_u8(at, uint8_t(SK_PolyFenceType::INCLUSION_POLYGON))) {
        return nullptr;
    }
    void_index();
    return check_indexed() ? _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON) : nullptr;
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
