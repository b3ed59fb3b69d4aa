/*
 * Turns the indexed fence records into heap arrays and tests positions against them. load() drops
 * what was held, sizes the arrays from the counts in the index, then walks the entries in order
 * and passes each one to the loader for its kind. Polygon vertices and the return point share two
 * parallel pools, with _points_used as the next free slot; a polygon is a slice of those pools,
 * while a circle holds its own point. A failure at any step ends in unload(). breached() works on
 * the loaded arrays alone and does not read storage.
 */
#include "control/fence/polyfence_loaded.h"

#include <new>

#include "board/hal/gcs_text.h"
#include "core/math/polygon.h"

namespace {

// The smallest radius accepted, in metres; zero and negative values fall below it.
constexpr float RADIUS_EPSILON = 1.1920929e-7f;

template <typename T>
T *allocate_zeroed(uint16_t n)
{
    // Null means either that nothing was asked for or that memory ran out, so allocate() has to
    // look at the count as well as the pointer.
    return n == 0 ? nullptr : new (std::nothrow) T[n]();
}

}  // namespace

// A stored position outside the latitude and longitude ranges reads as a failed read:
// distances to it would not be defined.
bool SK_PolyFenceLoaded::read_point(const SK_PolyFenceArea &area, uint16_t offset, Vector2l &point)
{
    return area.read_latlon(offset, point) && check_latlng(point.x, point.y);
}

Vector2f SK_PolyFenceLoaded::offset_cm(const Location &origin, const Vector2l &point)
{
    // The distance comes in metres, hence the factor: 12.5 m north becomes 1250 cm. The result
    // belongs to this origin, so another origin needs a new load().
    return origin.get_distance_NE(Location(point.x, point.y, 0, Location::AltFrame::ABSOLUTE)) * 100.0f;
}

// Also works on an empty or partly allocated object, since delete[] ignores null and the pointers
// are cleared afterwards. Polygon, circle and return point pointers handed out earlier dangle
// after this call.
void SK_PolyFenceLoaded::unload()
{
    delete[] _points_cm;
    delete[] _points_ll;
    delete[] _inclusion_polygons;
    delete[] _exclusion_polygons;
    delete[] _inclusion_circles;
    delete[] _exclusion_circles;
    _points_cm = nullptr;
    _points_ll = nullptr;
    _inclusion_polygons = _exclusion_polygons = nullptr;
    _inclusion_circles = _exclusion_circles = nullptr;
    _points_used = _points_total = 0;
    _inclusion_polygon_count = _exclusion_polygon_count = 0;
    _inclusion_circle_count = _exclusion_circle_count = 0;
    _return_point = nullptr;
}

bool SK_PolyFenceLoaded::allocate(const SK_PolyFenceIndex &index)
{
    const uint16_t counts[4] = {
        index.count_of(SK_PolyFenceType::INCLUSION_POLYGON),
        index.count_of(SK_PolyFenceType::EXCLUSION_POLYGON),
        uint16_t(index.count_of(SK_PolyFenceType::INCLUSION_CIRCLE) +
                 index.count_of(SK_PolyFenceType::INCLUSION_CIRCLE_INT)),
        uint16_t(index.count_of(SK_PolyFenceType::EXCLUSION_CIRCLE) +
                 index.count_of(SK_PolyFenceType::EXCLUSION_CIRCLE_INT)),
    };
    // The loaded counts are uint8_t, so a 256th item of one kind would wrap its count to 0.
    // Whole-metre and float circles share an array and therefore this limit.
    for (uint16_t n : counts) {
        if (n > 255) {
            return false;
        }
    }
    // The return point takes a slot in the pool too: polygons of 4 and 5 vertices with a return
    // point need 10 slots.
    _points_total = uint16_t(index.vertex_total() + index.count_of(SK_PolyFenceType::RETURN_POINT));
    _points_cm = allocate_zeroed<Vector2f>(_points_total);
    _points_ll = allocate_zeroed<Vector2l>(_points_total);
    _inclusion_polygons = allocate_zeroed<Polygon>(counts[0]);
    _exclusion_polygons = allocate_zeroed<Polygon>(counts[1]);
    _inclusion_circles = allocate_zeroed<Circle>(counts[2]);
    _exclusion_circles = allocate_zeroed<Circle>(counts[3]);
    return (_points_total == 0 || (_points_cm != nullptr && _points_ll != nullptr)) &&
           (counts[0] == 0 || _inclusion_polygons != nullptr) && (counts[1] == 0 || _exclusion_polygons != nullptr) &&
           (counts[2] == 0 || _inclusion_circles != nullptr) && (counts[3] == 0 || _exclusion_circles != nullptr);
}

bool SK_PolyFenceLoaded::load(const SK_PolyFenceArea &area, const SK_PolyFenceIndex &index, const Location &origin)
{
    unload();
    if (!allocate(index)) {
        unload();
        return false;
    }
    for (uint16_t i = 0; i < index.num_entries(); i++) {
        const SK_PolyFenceIndex::FenceIndex &entry = index.entry(i);
        // Starts false so that an entry whose type matches no branch below fails the whole load.
        bool ok = false;
        if (sk_fence_is_circle(entry.type)) {
            ok = load_circle(area, entry, origin);
        } else if (sk_fence_is_polygon(entry.type)) {
            ok = load_polygon(area, entry, origin);
        } else if (entry.type == SK_PolyFenceType::RETURN_POINT) {
            ok = load_return_point(area, entry);
        }
        if (!ok) {
            unload();
            return false;
        }
    }
    return true;
}

bool SK_PolyFenceLoaded::load_circle(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry,
                                     const Location &origin)
{
    Circle circle{};
    const uint16_t at = entry.storage_offset;
    float radius = 0.0f;
    // A circle record is the type byte, the position at +1 and four radius bytes at +9. The type
    // alone tells whether those four bytes are a uint32_t or a float; reading them the wrong way
    // would still succeed and give a wild radius.
    bool read = read_point(area, uint16_t(at + 1), circle.point);
    if (entry.type == SK_PolyFenceType::INCLUSION_CIRCLE_INT || entry.type == SK_PolyFenceType::EXCLUSION_CIRCLE_INT) {
        uint32_t whole = 0;
        read = read && area.read(uint16_t(at + 9), &whole, sizeof(whole));
        radius = float(whole);
    } else {
        read = read && area.read(uint16_t(at + 9), &radius, sizeof(radius));
    }
    if (!read) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SK_Fence: latlon read failed");
        return false;
    }
    // Also refuses a stored NaN.
    if (!(radius >= RADIUS_EPSILON)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SK_Fence: non-positive circle radius");
        return false;
    }
    circle.radius = radius;
    circle.pos_cm = offset_cm(origin, circle.point);
    if (entry.type == SK_PolyFenceType::INCLUSION_CIRCLE || entry.type == SK_PolyFenceType::INCLUSION_CIRCLE_INT) {
        _inclusion_circles[_inclusion_circle_count++] = circle;
    } else {
        _exclusion_circles[_exclusion_circle_count++] = circle;
    }
    return true;
}

bool SK_PolyFenceLoaded::load_return_point(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry)
{
    if (_return_point != nullptr) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "PolyFence: Multiple return points found");
        return false;
    }
    if (_points_used >= _points_total) {
        return false;
    }
    Vector2l &point = _points_ll[_points_used];
    if (!read_point(area, uint16_t(entry.storage_offset + 1), point)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "PolyFence: latlon read failed");
        return false;
    }
    _points_used++;
    // Points into the pool, so it lasts only until unload(). The slot with the same index in
    // _points_cm is not filled.
    _return_point = &point;
    return true;
}

bool SK_PolyFenceLoaded::load_polygon(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry,
                                      const Location &origin)
{
    if (entry.count < 3) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SK_Fence: invalid polygon vertex count %u",
                              unsigned(entry.count));
        return false;
    }
    // Keeps the vertices inside the pool even if the entry disagrees with the total used in
    // allocate(): with 9 slots and 5 used, a polygon of 5 is refused.
    if (entry.count > _points_total - _points_used) {
        return false;
    }
    Polygon polygon{&_points_cm[_points_used], &_points_ll[_points_used], uint8_t(entry.count)};
    for (uint16_t k = 0; k < entry.count; k++) {
        if (!read_point(area, SK_PolyFenceIndex::vertex_offset(entry.storage_offset, k), polygon.points_ll[k])) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "SK_Fence: polygon read failed");
            return false;
        }
        polygon.points_cm[k] = offset_cm(origin, polygon.points_ll[k]);
    }
    // The slots are claimed only once the last vertex has been read and checked.
    _points_used = uint16_t(_points_used + entry.count);
    if (entry.type == SK_PolyFenceType::INCLUSION_POLYGON) {
        _inclusion_polygons[_inclusion_polygon_count++] = polygon;
    } else {
        _exclusion_polygons[_exclusion_polygon_count++] = polygon;
    }
    return true;
}

// Being inside an exclusion decides at once, whatever the union option says. Inclusions are only
// counted, because the verdict on them needs the full tally. Both kinds of test use latitude and
// longitude, not the cm offsets, so the result does not depend on the navigation origin.
bool SK_PolyFenceLoaded::breached(const Location &loc, bool union_of_inclusions) const
{
    const Vector2l pos(loc.lat, loc.lng);
    uint16_t outside = 0;
    for (uint8_t i = 0; i < _inclusion_polygon_count; i++) {
        const Polygon &p = _inclusion_polygons[i];
        outside = uint16_t(outside + (Polygon_outside(pos, p.points_ll, p.count) ? 1 : 0));
    }
    for (uint8_t i = 0; i < _exclusion_polygon_count; i++) {
        const Polygon &p = _exclusion_polygons[i];
        if (!Polygon_outside(pos, p.points_ll, p.count)) {
            return true;
        }
    }
    for (uint8_t i = 0; i < _exclusion_circle_count; i++) {
        // Strict here and in the inclusion test below, so a position exactly on a circle's edge
        // breaks neither kind.
        if (distance_cm(_exclusion_circles[i], loc) < _exclusion_circles[i].radius * 100.0f) {
            return true;
        }
    }
    for (uint8_t i = 0; i < _inclusion_circle_count; i++) {
        outside = uint16_t(outside + (distance_cm(_inclusion_circles[i], loc) > _inclusion_circles[i].radius * 100.0f ? 1 : 0));
    }
    if (!union_of_inclusions) {
        return outside != 0;
    }
    // Outside one of two inclusions is a breach without the union option, but not with it, as 1
    // differs from 2. With no inclusions at all 0 would equal 0, hence the first test.
    const uint16_t inclusions = uint16_t(_inclusion_polygon_count + _inclusion_circle_count);
    return inclusions != 0 && outside == inclusions;
}

float SK_PolyFenceLoaded::distance_cm(const Circle &circle, const Location &loc)
{
    return Location(circle.point.x, circle.point.y, 0, Location::AltFrame::ABSOLUTE).get_distance(loc) * 100.0f;
}
