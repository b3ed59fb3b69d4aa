/*
 * Keeps the stored fence, its index and its RAM copy in step, and answers the item, breach and
 * avoidance queries. Whatever changes the records calls void_index(); the next check_indexed()
 * rebuilds the index and thereby clears _load_attempted, and the next update() then loads the new
 * fence. Queries about items and the return point go through the index to storage, while breach
 * tests and polygon or circle lookups use the loaded copy, which can lag behind storage until that
 * reload. An upload is validated and measured before the old fence is touched.
 */
#include "control/fence/polyfence_loader.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/storage.h"
#include "board/hal/util.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/storage/storage_manager.h"
#include "estimation/ahrs/ahrs.h"

namespace {

// The smallest circle radius, in metres, that an uploaded item may have.
constexpr float EPSILON = 1.1920929e-7f;
// Radii with less fractional part than this are stored as whole metres.
constexpr float FRACTION_MIN = 0.001f;
// The largest float below 2^32: larger radii keep the float form.
constexpr float UINT32_RADIUS_MAX = 4294967040.0f;
// Bit 1 of the options, value 2: an options value of 3 has it set, a value of 1 does not.
constexpr int16_t OPTION_INCLUSION_UNION = 1 << 1;
// How long a write waits for its earlier steps to reach flash.
constexpr uint32_t SYNC_WAIT_MS = 1000;

const StorageAccess &fence_storage()
{
    // Built on the first call, not during static initialisation.
    static const StorageAccess area(StorageManager::AREA_FENCE);
    return area;
}

}  // namespace

uint16_t SK_PolyFence_loader::Storage::size() const { return fence_storage().size(); }

bool SK_PolyFence_loader::Storage::read(uint16_t offset, void *data, size_t n) const
{
    // read_block takes the buffer first and write_block the offset first; mind the order when
    // changing either call.
    return fence_storage().read_block(data, offset, n);
}

bool SK_PolyFence_loader::Storage::write(uint16_t offset, const void *data, size_t n)
{
    return fence_storage().write_block(offset, data, n);
}

// The flying main loop is not held up: while armed the steps go out in the board's order.
bool SK_PolyFence_loader::Storage::sync()
{
    // In this case true means only that the caller may go on, not that the writes have reached
    // flash.
    if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
        return true;
    }
    // Polls once per millisecond, so a storage that stays busy gives false after about
    // SYNC_WAIT_MS.
    for (uint32_t waited_ms = 0; hal.storage->has_pending_writes(); waited_ms++) {
        if (waited_ms >= SYNC_WAIT_MS) {
            return false;
        }
        hal.scheduler->delay(1);
    }
    return true;
}

void SK_PolyFence_loader::init()
{
    check_indexed();
    // Takes the current FENCE_TOTAL as already seen, so update() reacts only to later changes. A
    // vehicle that starts with a total of 0 and a stored fence therefore keeps that fence.
    _total_seen = _total.get();
}

void SK_PolyFence_loader::update()
{
    if (_total.get() != _total_seen) {
        _total_seen = _total.get();
        // Setting FENCE_TOTAL to 0 is the operator's way to erase the fence. Other new values
        // change nothing here, and an area without entries is not formatted again.
        if (_total_seen == 0 && check_indexed() && _index.num_entries() > 0 && !format()) {
            return;
        }
    }
    load_from_eeprom();
}

bool SK_PolyFence_loader::check_indexed()
{
    // One attempt per void_index(): a failed build is remembered and answered with false, so
    // update() does not scan a bad area on every call.
    if (!_index_attempted) {
        _index_attempted = true;
        _indexed = _index.build(*_storage);
        if (_indexed) {
            // A fresh index means the records may have changed, so the RAM copy has to be loaded
            // again.
            _load_attempted = false;
        }
    }
    return _indexed;
}

void SK_PolyFence_loader::void_index()
{
    // Index entries obtained earlier must be looked up again after this. The loaded fence is left
    // alone and stays in force for breached() until load_from_eeprom() replaces it.
    _index.clear();
    _index_attempted = false;
    _indexed = false;
}

bool SK_PolyFence_loader::format()
{
    const bool ok = _index.format(*_storage);
    // Done even when the format failed, since part of the area may already have been written.
    void_index();
    return ok;
}

bool SK_PolyFence_loader::load_from_eeprom()
{
    if (!check_indexed()) {
        return false;
    }
    // Settled until the index is rebuilt: a load that failed is not repeated, and later calls just
    // report how it ended.
    if (_load_attempted) {
        return _load_time_ms != 0;
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Location origin;
    // No origin yet is not a failed attempt. _load_attempted stays false, so a later update()
    // tries again; the same holds when the semaphore is busy.
    if (ahrs == nullptr || !ahrs->get_origin(origin)) {
        return false;
    }
    if (!_sem.take_nonblocking()) {
        return false;
    }
    // Set with the semaphore held and before the old arrays are freed. From here until the new
    // time is set, _load_time_ms is 0 and breached() reports nothing.
    _load_attempted = true;
    _loaded.unload();
    _load_time_ms = 0;
    // An empty fence counts as loaded, with no arrays behind it.
    const bool ok = _index.item_count() == 0 || _loaded.load(*_storage, _index, origin);
    if (ok) {
        const uint32_t now = NV_HAL::millis();
        // Zero stands for "not loaded", so a load in the very first millisecond is recorded as 1.
        _load_time_ms = now != 0 ? now : 1;
    }
    _sem.give();
    return ok;
}

bool SK_PolyFence_loader::breached() const
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Location loc;
    // Without an AHRS or a position the answer is false, so false does not prove that the vehicle
    // is inside the fence.
    return ahrs != nullptr && ahrs->get_location(loc) && breached(loc);
}

bool SK_PolyFence_loader::breached(const Location &loc) const
{
    return _load_time_ms != 0 && _loaded.breached(loc, (_options.get() & OPTION_INCLUSION_UNION) != 0);
}

uint16_t SK_PolyFence_loader::max_items() const
{
    const uint16_t size = _storage->size();
    // Allows eight bytes per item, the size of one stored position, and stops at 255: 2040 / 8 is
    // exactly 255, while 1000 bytes give 125.
    return size >= 2040 ? 255 : uint16_t(size / 8);
}

uint16_t SK_PolyFence_loader::num_stored_items() { return check_indexed() ? _index.item_count() : 0; }

bool SK_PolyFence_loader::get_item(uint16_t seq, SK_PolyFenceItem &item)
{
    return check_indexed() && _index.get_item(*_storage, seq, item);
}

// Checks the list without touching storage. `expecting` counts the vertices still due: four items
// that each carry 4 take it from 4 to 0, and a further polygon item then opens a new polygon. Only
// three such items leave it at 1, which is refused after the loop. Two polygons of the same type
// can follow each other, because the count alone separates them.
bool SK_PolyFence_loader::validate_fence(const SK_PolyFenceItem *items, uint16_t count)
{
    uint16_t expecting = 0;
    SK_PolyFenceType polygon_type = SK_PolyFenceType::INCLUSION_POLYGON;
    uint8_t polygon_count = 0;
    bool seen_return_point = false;
    for (uint16_t i = 0; i < count; i++) {
        const SK_PolyFenceItem &item = items[i];
        switch (item.type) {
        case SK_PolyFenceType::INCLUSION_CIRCLE:
        case SK_PolyFenceType::EXCLUSION_CIRCLE:
        case SK_PolyFenceType::RETURN_POINT:
            if (expecting > 0) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Received incorrect type (want=%u got=%u)",
                                      unsigned(polygon_type), unsigned(item.type));
                return false;
            }
            if (item.type == SK_PolyFenceType::RETURN_POINT) {
                if (seen_return_point) {
                    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Multiple return points");
                    return false;
                }
                seen_return_point = true;
            } else if (!(item.radius >= EPSILON)) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Non-positive circle radius");
                return false;
            }
            break;
        case SK_PolyFenceType::INCLUSION_POLYGON:
        case SK_PolyFenceType::EXCLUSION_POLYGON:
            if (item.vertex_count < 3) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Invalid vertex count (%u)", unsigned(item.vertex_count));
                return false;
            }
            if (expecting == 0) {
                polygon_type = item.type;
                polygon_count = item.vertex_count;
                expecting = item.vertex_count;
            } else if (item.type != polygon_type) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Received incorrect vertex type (want=%u got=%u)",
                                      unsigned(polygon_type), unsigned(item.type));
                return false;
            } else if (item.vertex_count != polygon_count) {
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Unexpected vertex count want=%u got=%u\n",
                                      unsigned(polygon_count), unsigned(item.vertex_count));
                return false;
            }
            expecting--;
            break;
        case SK_PolyFenceType::INCLUSION_CIRCLE_INT:
        case SK_PolyFenceType::EXCLUSION_CIRCLE_INT:
            // Items carry circles in the float kinds only, and write_records() picks the
            // whole-metre form itself, so these types point to a fault in the calling code.
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            return false;
        case SK_PolyFenceType::END_OF_STORAGE:
            return false;
        default:
            continue;  // other values pass unchecked
        }
        if (!check_latlng(item.loc.x, item.loc.y)) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Bad lat or lon");
            return false;
        }
    }
    if (expecting > 0) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Incorrect item count");
        return false;
    }
    return true;
}

// Expects a list that has passed validate_fence(): a vertex count of 0 would wrap vertices_left to
// 65535 and swallow the polygon items that follow.
uint16_t SK_PolyFence_loader::fence_storage_space_required(const SK_PolyFenceItem *items, uint16_t count)
{
    uint32_t space = SK_PolyFenceIndex::HEADER_SIZE + 1;  // the header and the end record
    uint16_t vertices_left = 0;
    for (uint16_t i = 0; i < count; i++) {
        const SK_PolyFenceItem &item = items[i];
        if (sk_fence_is_polygon(item.type)) {
            if (vertices_left == 0) {
                // The first vertex pays for the whole polygon; a polygon of 4 adds its size once
                // and nothing for the other three items.
                space += SK_PolyFenceIndex::polygon_size(item.vertex_count);
                vertices_left = item.vertex_count;
            }
            vertices_left--;
        } else if (item.type == SK_PolyFenceType::INCLUSION_CIRCLE || item.type == SK_PolyFenceType::EXCLUSION_CIRCLE) {
            space += SK_PolyFenceIndex::CIRCLE_SIZE;
        } else if (item.type == SK_PolyFenceType::RETURN_POINT) {
            space += SK_PolyFenceIndex::RETURN_POINT_SIZE;
        } else {
            // Errs on the high side, as write_records() stores nothing for such an item.
            space += 1;
        }
    }
    // Capped, not cut to 16 bits: 65540 would otherwise become 4 and pass the size check in
    // write_fence().
    return space > 0xFFFF ? 0xFFFF : uint16_t(space);
}

bool SK_PolyFence_loader::write_fence(const SK_PolyFenceItem *items, uint16_t count)
{
    if (!validate_fence(items, count)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Fence validation failed");
        return false;
    }
    if (fence_storage_space_required(items, count) > _storage->size()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Fence exceeds storage size");
        return false;
    }
    const bool written = write_records(items, count);
    // Needed after a failed write as well, because the old records are gone by then.
    void_index();
    if (!written) {
        return false;
    }
    NV_Logger *logger = NV::logger();
    if (logger != nullptr) {
        logger->Write_Fence();
    }
    save_total(items, count);
    return true;
}

// The area is emptied first, then the records go in behind an end record at the start,
// and the first record's type byte, written last, makes them the fence: a cut at any
// point leaves the old fence, no fence or the whole new one.
bool SK_PolyFence_loader::write_records(const SK_PolyFenceItem *items, uint16_t count)
{
    // The emptied area has to settle before new bytes go in; otherwise a cut could leave the old
    // start of the area in front of new records.
    if (!_index.format(*_storage) || !_storage->sync()) {
        return false;
    }
    SK_PolyFenceArea &area = *_storage;
    uint16_t offset = SK_PolyFenceIndex::HEADER_SIZE;
    uint8_t first_type = uint8_t(SK_PolyFenceType::END_OF_STORAGE);
    uint16_t vertices_left = 0;
    bool ok = true;
    // Writes a type byte, except that of the first record, which is kept in first_type for the
    // last write. It also moves offset on, so the code after it addresses the record's body.
    const auto put_type = [&](SK_PolyFenceType type) {
        if (offset == SK_PolyFenceIndex::HEADER_SIZE) {
            first_type = uint8_t(type);
        } else {
            ok = ok && area.write_u8(offset, uint8_t(type));
        }
        offset++;
    };
    for (uint16_t i = 0; i < count && ok; i++) {
        const SK_PolyFenceItem &item = items[i];
        switch (item.type) {
        case SK_PolyFenceType::INCLUSION_CIRCLE:
        case SK_PolyFenceType::EXCLUSION_CIRCLE: {
            const bool inclusion = item.type == SK_PolyFenceType::INCLUSION_CIRCLE;
            // A radius of 30.0 or 30.0005 is stored as the integer 30, while 30.5 keeps its float
            // form. The upper limit keeps the cast to uint32_t defined.
            const bool whole = item.radius - truncf(item.radius) < FRACTION_MIN && item.radius < UINT32_RADIUS_MAX;
            put_type(whole ? (inclusion ? SK_PolyFenceType::INCLUSION_CIRCLE_INT : SK_PolyFenceType::EXCLUSION_CIRCLE_INT)
                           : item.type);
            ok = ok && area.write_latlon(offset, item.loc);
            if (whole) {
                const uint32_t radius = uint32_t(item.radius);
                // offset is already past the type byte, so the radius lands at +9 of the record,
                // where load_circle() looks for it.
                ok = ok && area.write(uint16_t(offset + 8), &radius, sizeof(radius));
            } else {
                ok = ok && area.write(uint16_t(offset + 8), &item.radius, sizeof(item.radius));
            }
            offset = uint16_t(offset + 12);
            break;
        }
        case SK_PolyFenceType::RETURN_POINT:
            put_type(item.type);
            ok = ok && area.write_latlon(offset, item.loc);
            offset = uint16_t(offset + 8);
            break;
        case SK_PolyFenceType::INCLUSION_POLYGON:
        case SK_PolyFenceType::EXCLUSION_POLYGON:
            // Only the first vertex of a polygon writes the type and count bytes; the others just
            // append eight bytes each. Three vertices thus take 2 + 24 = 26 bytes.
            if (vertices_left == 0) {
                put_type(item.type);
                ok = ok && area.write_u8(offset, item.vertex_count);
                offset++;
                vertices_left = item.vertex_count;
            }
            ok = ok && area.write_latlon(offset, item.loc);
            offset = uint16_t(offset + 8);
            vertices_left--;
            break;
        default:
            break;  // nothing else is stored
        }
    }
    if (offset == SK_PolyFenceIndex::HEADER_SIZE) {
        return ok;  // the empty list is the formatted area
    }
    // The end record and all the bodies are synced before the first type byte goes out, since that
    // byte makes them visible.
    ok = ok && area.write_u8(offset, uint8_t(SK_PolyFenceType::END_OF_STORAGE)) && _storage->sync();
    return ok && area.write_u8(SK_PolyFenceIndex::HEADER_SIZE, first_type);
}

// FENCE_TOTAL counts the legacy protocol's points: the circles and vertices plus the
// return point and the closing point; fewer than three give 0.
void SK_PolyFence_loader::save_total(const SK_PolyFenceItem *items, uint16_t count)
{
    uint8_t points = 0;
    for (uint16_t i = 0; i < count; i++) {
        if (sk_fence_is_polygon(items[i].type) || items[i].type == SK_PolyFenceType::INCLUSION_CIRCLE ||
            items[i].type == SK_PolyFenceType::EXCLUSION_CIRCLE) {
            points++;
        }
    }
    const int8_t total = points < 3 ? 0 : int8_t(points + 2);
    _total.set_and_save(total);
    // Keeps update() from taking this save for an operator's change. Two circles give a total of
    // 0, and without this line the next update() would erase the fence just written.
    _total_seen = total;
}

// The points are cm offsets from the origin used at load time and belong to _loaded, so the
// pointer is good only until the next load or unload.
const Vector2f *SK_PolyFence_loader::get_inclusion_polygon(uint16_t index, uint16_t &num_points) const
{
    // The range is tested before the cast, because index 256 would become 0 and return the first
    // polygon.
    const SK_PolyFenceLoaded::Polygon *p = index < 256 ? _loaded.inclusion_polygon(uint8_t(index)) : nullptr;
    num_points = p != nullptr ? p->count : 0;
    return p != nullptr ? p->points_cm : nullptr;
}

const Vector2f *SK_PolyFence_loader::get_exclusion_polygon(uint16_t index, uint16_t &num_points) const
{
    const SK_PolyFenceLoaded::Polygon *p = index < 256 ? _loaded.exclusion_polygon(uint8_t(index)) : nullptr;
    num_points = p != nullptr ? p->count : 0;
    return p != nullptr ? p->points_cm : nullptr;
}

bool SK_PolyFence_loader::get_inclusion_circle(uint8_t index, Vector2f &center_pos_cm, float &radius) const
{
    const SK_PolyFenceLoaded::Circle *c = _loaded.inclusion_circle(index);
    if (c == nullptr) {
        return false;
    }
    center_pos_cm = c->pos_cm;
    radius = c->radius;
    return true;
}

bool SK_PolyFence_loader::get_exclusion_circle(uint8_t index, Vector2f &center_pos_cm, float &radius) const
{
    const SK_PolyFenceLoaded::Circle *c = _loaded.exclusion_circle(index);
    if (c == nullptr) {
        return false;
    }
    center_pos_cm = c->pos_cm;
    radius = c->radius;
    return true;
}

// The margin is in metres, like the radius: a 20 m circle fails a margin of 25. Exclusion circles
// are not looked at, and without inclusion circles the result is true.
bool SK_PolyFence_loader::check_inclusion_circle_margin(float margin) const
{
    for (uint8_t i = 0; i < _loaded.num_inclusion_circles(); i++) {
        if (_loaded.inclusion_circle(i)->radius < margin) {
            return false;
        }
    }
    return true;
}

// Reads from storage through the index, so it works before an origin is known and before anything
// has been loaded.
bool SK_PolyFence_loader::get_return_point(Vector2l &ret)
{
    if (!check_indexed()) {
        return false;
    }
    const SK_PolyFenceIndex::FenceIndex *point = _index.find_first(SK_PolyFenceType::RETURN_POINT);
    if (point != nullptr) {
        return _storage->read_latlon(uint16_t(point->storage_offset + 1), ret);
    }
    // Otherwise the middle of the first inclusion polygon's bounding box.
    const SK_PolyFenceIndex::FenceIndex *polygon = _index.find_first(SK_PolyFenceType::INCLUSION_POLYGON);
    uint8_t type = 0;
    uint8_t count = 0;
    // The type and count are read again from storage instead of being taken from the index, so a
    // polygon whose type byte has changed since indexing is refused.
    if (polygon == nullptr || !_storage->read_u8(polygon->storage_offset, type) ||
        type != uint8_t(SK_PolyFenceType::INCLUSION_POLYGON) ||
        !_storage->read_u8(uint16_t(polygon->storage_offset + 1), count) || count < 3) {
        return false;
    }
    Vector2l min_loc;
    Vector2l max_loc;
    for (uint8_t k = 0; k < count; k++) {
        Vector2l v;
        if (!_storage->read_latlon(SK_PolyFenceIndex::vertex_offset(polygon->storage_offset, k), v) ||
            (v.x == 0 && v.y == 0)) {
            return false;
        }
        if (k == 0) {
            min_loc = max_loc = v;
            continue;
        }
        min_loc = Vector2l(v.x < min_loc.x ? v.x : min_loc.x, v.y < min_loc.y ? v.y : min_loc.y);
        max_loc = Vector2l(v.x > max_loc.x ? v.x : max_loc.x, v.y > max_loc.y ? v.y : max_loc.y);
    }
    // Halved before adding, since the sum can exceed 32 bits: 1790000000 + 1780000000 does not
    // fit, but 895000000 + 890000000 does. The division drops at most a unit or so of 1e-7
    // degrees.
    ret = Vector2l(max_loc.x / 2 + min_loc.x / 2, max_loc.y / 2 + min_loc.y / 2);
    return true;
}

bool SK_PolyFence_loader::contains_compatible_fence() const
{
    // An area that has not been indexed answers true, so the legacy handlers call check_indexed()
    // before they ask.
    if (!_indexed) {
        return true;
    }
    uint16_t return_points = 0;
    uint16_t inclusion_polygons = 0;
    for (uint16_t i = 0; i < _index.num_entries(); i++) {
        switch (_index.entry(i).type) {
        case SK_PolyFenceType::RETURN_POINT:
            return_points++;
            break;
        case SK_PolyFenceType::INCLUSION_POLYGON:
            inclusion_polygons++;
            break;
        default:
            // A single circle or exclusion polygon is enough, as the legacy points can express
            // only a return point and one inclusion polygon.
            return false;
        }
    }
    return return_points <= 1 && inclusion_polygons <= 1;
}
