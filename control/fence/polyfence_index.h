#pragma once

// The fence area's byte stream and its RAM index. The area starts with the format marker
// EB 00 00 00, then typed records back to back, ending with one END_OF_STORAGE byte; all
// values little-endian, positions as int32 1e-7 degrees:
//   circles (92, 93, 94, 96): type, lat, lng, radius (float for 92/93, u32 m for 94/96)
//   return point (95):        type, lat, lng
//   polygons (97, 98):        type, vertex count n, n x {lat, lng}
// This part needs nothing of the board: the area is reached through SK_PolyFenceArea.

#include <stddef.h>
#include <stdint.h>

#include "control/fence/polyfence_item.h"

// Byte access to the fence area; offsets are relative to its start.
class SK_PolyFenceArea {
public:
    virtual uint16_t size() const = 0;
    // True only when all n bytes were transferred.
    virtual bool read(uint16_t offset, void *data, size_t n) const = 0;
    virtual bool write(uint16_t offset, const void *data, size_t n) = 0;

    bool read_u8(uint16_t offset, uint8_t &value) const { return read(offset, &value, 1); }
    bool read_latlon(uint16_t offset, Vector2l &loc) const;
    bool write_u8(uint16_t offset, uint8_t value) { return write(offset, &value, 1); }
    bool write_latlon(uint16_t offset, const Vector2l &loc);

protected:
    ~SK_PolyFenceArea() = default;
};

class SK_PolyFenceIndex {
public:
    static constexpr uint8_t FORMAT_MARKER = 0xEB;
    static constexpr uint16_t HEADER_SIZE = 4;
    static constexpr uint16_t CIRCLE_SIZE = 13;
    static constexpr uint16_t RETURN_POINT_SIZE = 9;
    static constexpr uint16_t POLYGON_HEADER_SIZE = 2;
    static constexpr uint16_t VERTEX_SIZE = 8;

    // One stored record other than the end.
    struct FenceIndex {
        SK_PolyFenceType type;
        uint16_t count;           // vertices of a polygon, 1 for the others
        uint16_t storage_offset;  // of the record's type byte
    };

    SK_PolyFenceIndex() = default;
    ~SK_PolyFenceIndex() { clear(); }
    SK_PolyFenceIndex(const SK_PolyFenceIndex &) = delete;
    SK_PolyFenceIndex &operator=(const SK_PolyFenceIndex &) = delete;

    // Indexes the area, formatting it first when it is not formatted. False for a corrupt
    // stream ("Fence corrupt"), a failed format or no memory; the index is then empty.
    bool build(SK_PolyFenceArea &area);
    // Writes an empty, formatted area and empties the index.
    bool format(SK_PolyFenceArea &area);
    void clear();

    uint16_t num_entries() const { return _num_entries; }
    const FenceIndex &entry(uint16_t i) const { return _entries[i]; }
    // Circles and the return point count one item each, polygons their vertex count.
    uint16_t item_count() const { return _item_count; }
    uint16_t end_offset() const { return _end_offset; }
    const FenceIndex *find_first(SK_PolyFenceType type) const;
    uint16_t count_of(SK_PolyFenceType type) const;
    // Sum of all polygons' vertex counts.
    uint16_t vertex_total() const;

    // Item `seq` in item-protocol form; false past the item count.
    bool get_item(const SK_PolyFenceArea &area, uint16_t seq, SK_PolyFenceItem &item) const;

    static bool formatted(const SK_PolyFenceArea &area);
    static uint16_t polygon_size(uint8_t vertices) { return uint16_t(POLYGON_HEADER_SIZE + VERTEX_SIZE * vertices); }
    static uint16_t vertex_offset(uint16_t polygon_offset, uint16_t k)
    {
        return uint16_t(polygon_offset + POLYGON_HEADER_SIZE + VERTEX_SIZE * k);
    }

private:
    template <typename Visit>
    bool scan(const SK_PolyFenceArea &area, Visit &&visit);

    FenceIndex *_entries = nullptr;
    uint16_t _num_entries = 0;
    uint16_t _item_count = 0;
    uint16_t _end_offset = HEADER_SIZE;
};
