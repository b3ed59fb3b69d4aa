#pragma once

// The stored fence loaded into RAM for the breach and avoidance tests: polygons and
// circles with their points both as latitude/longitude and as offsets in cm (north, east)
// from the navigation origin, and the return point.

#include <stdint.h>

#include "control/fence/polyfence_index.h"
#include "core/location/location.h"
#include "core/math/vector2.h"

class SK_PolyFenceLoaded {
public:
    struct Polygon {
        Vector2f *points_cm;
        Vector2l *points_ll;
        uint8_t count;
    };
    struct Circle {
        Vector2f pos_cm;
        Vector2l point;
        float radius;  // m
    };

    SK_PolyFenceLoaded() = default;
    ~SK_PolyFenceLoaded() { unload(); }
    SK_PolyFenceLoaded(const SK_PolyFenceLoaded &) = delete;
    SK_PolyFenceLoaded &operator=(const SK_PolyFenceLoaded &) = delete;

    // Loads every indexed record relative to `origin`; on any failure (with its operator
    // text) nothing stays loaded.
    bool load(const SK_PolyFenceArea &area, const SK_PolyFenceIndex &index, const Location &origin);
    void unload();

    // Whether `loc` breaks the loaded fence: inside an exclusion polygon or circle, or
    // outside an inclusion fence (with `union_of_inclusions`: outside all of them).
    bool breached(const Location &loc, bool union_of_inclusions) const;

    uint8_t num_inclusion_polygons() const { return _inclusion_polygon_count; }
    uint8_t num_exclusion_polygons() const { return _exclusion_polygon_count; }
    uint8_t num_inclusion_circles() const { return _inclusion_circle_count; }
    uint8_t num_exclusion_circles() const { return _exclusion_circle_count; }
    const Polygon *inclusion_polygon(uint8_t i) const
    {
        return i < _inclusion_polygon_count ? &_inclusion_polygons[i] : nullptr;
    }
    const Polygon *exclusion_polygon(uint8_t i) const
    {
        return i < _exclusion_polygon_count ? &_exclusion_polygons[i] : nullptr;
    }
    const Circle *inclusion_circle(uint8_t i) const
    {
        return i < _inclusion_circle_count ? &_inclusion_circles[i] : nullptr;
    }
    const Circle *exclusion_circle(uint8_t i) const
    {
        return i < _exclusion_circle_count ? &_exclusion_circles[i] : nullptr;
    }
    const Vector2l *return_point() const { return _return_point; }

private:
    bool allocate(const SK_PolyFenceIndex &index);
    bool load_circle(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry, const Location &origin);
    bool load_polygon(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry, const Location &origin);
    bool load_return_point(const SK_PolyFenceArea &area, const SK_PolyFenceIndex::FenceIndex &entry);
    static bool read_point(const SK_PolyFenceArea &area, uint16_t offset, Vector2l &point);
    static Vector2f offset_cm(const Location &origin, const Vector2l &point);
    static float distance_cm(const Circle &circle, const Location &loc);

    Vector2f *_points_cm = nullptr;
    Vector2l *_points_ll = nullptr;
    uint16_t _points_used = 0;
    uint16_t _points_total = 0;
    Polygon *_inclusion_polygons = nullptr;
    Polygon *_exclusion_polygons = nullptr;
    Circle *_inclusion_circles = nullptr;
    Circle *_exclusion_circles = nullptr;
    uint8_t _inclusion_polygon_count = 0;
    uint8_t _exclusion_polygon_count = 0;
    uint8_t _inclusion_circle_count = 0;
    uint8_t _exclusion_circle_count = 0;
    const Vector2l *_return_point = nullptr;
};
