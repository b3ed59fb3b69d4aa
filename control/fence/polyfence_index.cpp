/*
 * Walks the stored fence records and builds a RAM index of them, so single items can be found
 * without rescanning storage. build() formats the area if needed, then runs scan() twice, first to
 * count the records and then to fill an array of exactly that size. get_item() uses the index to
 * find the record and reads its contents from the area again, so the index must be rebuilt after
 * the stored records change.
 */
#include "control/fence/polyfence_index.h"

#include <new>

#include "board/hal/gcs_text.h"
#include "core/internal_error/internal_error.h"

bool SK_PolyFenceArea::read_latlon(uint16_t offset, Vector2l &loc) const
{
    int32_t values[2];
    if (!read(offset, values, sizeof(values))) {
        return false;
    }
    loc = Vector2l(values[0], values[1]);
    return true;
}

bool SK_PolyFenceArea::write_latlon(uint16_t offset, const Vector2l &loc)
{
    const int32_t values[2] = {loc.x, loc.y};
    return write(offset, values, sizeof(values));
}

bool SK_PolyFenceIndex::formatted(const SK_PolyFenceArea &area)
{
    uint8_t header[HEADER_SIZE];
    return area.read(0, header, sizeof(header)) && header[0] == FORMAT_MARKER && header[1] == 0 &&
           header[2] == 0 && header[3] == 0;
}

// Calls visit(type, offset) for each record up to the end record, whose offset it keeps.
// A type byte outside the known range, or a stream that runs out of the area without an
// end record, fails the scan.
template <typename Visit>
bool SK_PolyFenceIndex::scan(const SK_PolyFenceArea &area, Visit &&visit)
{
    if (!formatted(area)) {
        return false;
    }
    // Kept in 32 bits so that a long record near the end of a large area cannot wrap the offset
    // back to the start; it is narrowed only after the loop's bound check.
    uint32_t offset = HEADER_SIZE;
    while (offset < area.size()) {
        uint8_t byte;
        if (!area.read_u8(uint16_t(offset), byte)) {
            return false;
        }
        if (byte < uint8_t(SK_PolyFenceType::INCLUSION_CIRCLE) || byte > uint8_t(SK_PolyFenceType::END_OF_STORAGE)) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Fence corrupt");
            return false;
        }
        const SK_PolyFenceType type = SK_PolyFenceType(byte);
        if (type == SK_PolyFenceType::END_OF_STORAGE) {
            // The offset of the end byte itself, not of the byte after it.
            _end_offset = uint16_t(offset);
            return true;
        }
        uint8_t vertices = 0;
        if (sk_fence_is_polygon(type) && !area.read_u8(uint16_t(offset + 1), vertices)) {
            break;
        }
        // The visitor runs before the record is known to fit in the area, so callers must discard
        // what they collected when the scan fails.
        visit(type, uint16_t(offset), vertices);
        // Advances by the record's full size. From offset 4, a return point leads to 13, a
        // triangle (2 + 3 x 8 = 26 bytes) to 39 and a circle to 52. The last branch covers all
        // four circle types, which share one size.
        if (type == SK_PolyFenceType::RETURN_POINT) {
            offset += RETURN_POINT_SIZE;
        } else if (sk_fence_is_polygon(type)) {
            offset += polygon_size(vertices);
        } else {
            offset += CIRCLE_SIZE;
        }
    }
    // Running past the area without an end record.
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Fence corrupt");
    return false;
}

bool SK_PolyFenceIndex::build(SK_PolyFenceArea &area)
{
    clear();
    if (!formatted(area) && !format(area)) {
        return false;
    }
    // For one circle and one triangle this pass gives 2 records and 4 items.
    uint16_t records = 0;
    uint16_t items = 0;
    if (!scan(area, [&](SK_PolyFenceType type, uint16_t, uint8_t vertices) {
            records++;
            items = uint16_t(items + (sk_fence_is_polygon(type) ? vertices : 1));
        })) {
        return false;
    }
    if (records == 0) {
        return true;
    }
    _entries = new (std::nothrow) FenceIndex[records];
    if (_entries == nullptr) {
        return false;
    }
    uint16_t filled = 0;
    const bool scanned = scan(area, [&](SK_PolyFenceType type, uint16_t offset, uint8_t vertices) {
        // Keeps the write inside the array should the second pass see more records than the first;
        // the comparison after the scan then rejects any difference.
        if (filled < records) {
            _entries[filled++] = {type, uint16_t(sk_fence_is_polygon(type) ? vertices : 1), offset};
        }
    });
    if (!scanned || filled != records) {
        clear();
        return false;
    }
    // The counts are published only once the array is complete, so a failed build leaves both at
    // 0.
    _num_entries = records;
    _item_count = items;
    return true;
}

// Only the header and one end byte are written. Older records further on stay in storage but are
// not reached, because scan() stops at the end byte.
bool SK_PolyFenceIndex::format(SK_PolyFenceArea &area)
{
    clear();
    static const uint8_t header[HEADER_SIZE] = {FORMAT_MARKER, 0, 0, 0};
    if (!area.write(0, header, sizeof(header))) {
        return false;
    }
    _end_offset = HEADER_SIZE;
    return area.write_u8(HEADER_SIZE, uint8_t(SK_PolyFenceType::END_OF_STORAGE));
}

// Leaves _end_offset alone; format() and a successful scan() set it. Pointers and references
// obtained from find_first() or entry() are invalid afterwards.
void SK_PolyFenceIndex::clear()
{
    delete[] _entries;
    _entries = nullptr;
    _num_entries = 0;
    _item_count = 0;
}

const SK_PolyFenceIndex::FenceIndex *SK_PolyFenceIndex::find_first(SK_PolyFenceType type) const
{
    for (uint16_t i = 0; i < _num_entries; i++) {
        if (_entries[i].type == type) {
            return &_entries[i];
        }
    }
    return nullptr;
}

uint16_t SK_PolyFenceIndex::count_of(SK_PolyFenceType type) const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < _num_entries; i++) {
        n = uint16_t(n + (_entries[i].type == type ? 1 : 0));
    }
    return n;
}

// Differs from the item count, which also includes one for each circle and return point.
uint16_t SK_PolyFenceIndex::vertex_total() const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < _num_entries; i++) {
        if (sk_fence_is_polygon(_entries[i].type)) {
            n = uint16_t(n + _entries[i].count);
        }
    }
    return n;
}

bool SK_PolyFenceIndex::get_item(const SK_PolyFenceArea &area, uint16_t seq, SK_PolyFenceItem &item) const
{
    if (seq >= _item_count) {
        return false;
    }
    uint16_t first = 0;
    const FenceIndex *hit = nullptr;
    // Finds the record whose item range contains seq. With a circle followed by a triangle, seq 2
    // passes the circle, which leaves first = 1, and hits the triangle with k = 1, its second
    // vertex. A polygon with no vertices is passed over.
    for (uint16_t i = 0; i < _num_entries; i++) {
        if (seq < first + _entries[i].count) {
            hit = &_entries[i];
            break;
        }
        first = uint16_t(first + _entries[i].count);
    }
    const uint16_t k = uint16_t(seq - first);
    if (hit == nullptr || hit->type == SK_PolyFenceType::END_OF_STORAGE || (!sk_fence_is_polygon(hit->type) && k != 0)) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return false;
    }
    item = SK_PolyFenceItem{};
    const uint16_t at = hit->storage_offset;
    switch (hit->type) {
    case SK_PolyFenceType::INCLUSION_CIRCLE:
    case SK_PolyFenceType::EXCLUSION_CIRCLE:
        item.type = hit->type;
        // The position follows the type byte and takes 8 bytes, which puts the radius at offset 9.
        return area.read_latlon(uint16_t(at + 1), item.loc) && area.read(uint16_t(at + 9), &item.radius, 4);
    case SK_PolyFenceType::INCLUSION_CIRCLE_INT:
    case SK_PolyFenceType::EXCLUSION_CIRCLE_INT: {
        // The integer-radius types exist only in storage: callers get the plain circle type with
        // the radius converted to float.
        item.type = hit->type == SK_PolyFenceType::INCLUSION_CIRCLE_INT ? SK_PolyFenceType::INCLUSION_CIRCLE
                                                                         : SK_PolyFenceType::EXCLUSION_CIRCLE;
        uint32_t radius;
        if (!area.read_latlon(uint16_t(at + 1), item.loc) || !area.read(uint16_t(at + 9), &radius, 4)) {
            return false;
        }
        item.radius = float(radius);
        return true;
    }
    case SK_PolyFenceType::RETURN_POINT:
        item.type = hit->type;
        return area.read_latlon(uint16_t(at + 1), item.loc);
    case SK_PolyFenceType::INCLUSION_POLYGON:
    case SK_PolyFenceType::EXCLUSION_POLYGON:
        item.type = hit->type;
        // Each vertex item repeats the polygon's full vertex count. For a polygon at offset 13,
        // vertex k = 1 is read from 13 + 2 + 8 = 23.
        return area.read_u8(uint16_t(at + 1), item.vertex_count) && area.read_latlon(vertex_offset(at, k), item.loc);
    case SK_PolyFenceType::END_OF_STORAGE:
        break;
    }
    return false;
}
