#pragma once

// The operator's polygon and circle fences and the fence return point, kept in the fence
// storage area as a stream of typed records (polyfence_index.h), indexed in RAM and
// loaded relative to the navigation origin for the breach and avoidance tests. The fence
// changes as a whole list (item protocol, fence file) or point by point through the
// legacy FENCE_POINT messages, which keep one return point and one inclusion polygon.

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "control/fence/polyfence_index.h"
#include "control/fence/polyfence_loaded.h"
#include "core/location/location.h"
#include "core/param/param.h"
#include "mavlink/messages.h"

class GCS_MAVLINK;

class SK_PolyFence_loader {
public:
    // The fence area of the storage image. Whole-list writes put the records in place
    // first and the first type byte last, with `sync` between the steps, so that flash
    // never holds a list mixing two fences.
    class Storage : public SK_PolyFenceArea {
    public:
        uint16_t size() const override;
        bool read(uint16_t offset, void *data, size_t n) const override;
        bool write(uint16_t offset, const void *data, size_t n) override;
        // Returns once everything written so far is persistent; false when it could not
        // be made so.
        virtual bool sync();
    };

    // FENCE_TOTAL (point count of the legacy protocol) and FENCE_OPTIONS belong to the
    // geofence's parameters.
    SK_PolyFence_loader(NV_Int8 &total, const NV_Int16 &options) : _total(total), _options(options) {}
    SK_PolyFence_loader(const SK_PolyFence_loader &) = delete;
    SK_PolyFence_loader &operator=(const SK_PolyFence_loader &) = delete;

    // Another area than the board's (tests); null returns to the board's.
    void set_storage(Storage *storage) { _storage = storage != nullptr ? storage : &_board_storage; }

    void init();
    // 10 Hz: erases the stored fence when FENCE_TOTAL was set to 0 from outside, and
    // loads the fence once the origin is known.
    void update();

    bool check_indexed();
    void void_index();
    bool load_from_eeprom();
    // Load time, ms; 0 while nothing is loaded.
    uint32_t load_time_ms() const { return _load_time_ms; }

    bool breached() const;
    bool breached(const Location &loc) const;

    uint16_t max_items() const;
    uint16_t num_stored_items();
    bool get_item(uint16_t seq, SK_PolyFenceItem &item);
    // Replaces the whole stored fence; write_fence(nullptr, 0) clears it.
    bool write_fence(const SK_PolyFenceItem *items, uint16_t count);

    // The loaded fence, cm from the origin; null (count 0) out of range.
    const Vector2f *get_inclusion_polygon(uint16_t index, uint16_t &num_points) const;
    const Vector2f *get_exclusion_polygon(uint16_t index, uint16_t &num_points) const;
    uint8_t get_inclusion_polygon_count() const { return _loaded.num_inclusion_polygons(); }
    uint8_t get_exclusion_polygon_count() const { return _loaded.num_exclusion_polygons(); }
    uint8_t get_inclusion_circle_count() const { return _loaded.num_inclusion_circles(); }
    uint8_t get_exclusion_circle_count() const { return _loaded.num_exclusion_circles(); }
    bool get_inclusion_circle(uint8_t index, Vector2f &center_pos_cm, float &radius) const;
    bool get_exclusion_circle(uint8_t index, Vector2f &center_pos_cm, float &radius) const;
    // False when some loaded inclusion circle is smaller than the margin.
    bool check_inclusion_circle_margin(float margin) const;

    bool get_return_point(Vector2l &ret);
    // Whether the stored fence can be shown through the legacy messages.
    bool contains_compatible_fence() const;

    // FENCE_POINT and FENCE_FETCH_POINT.
    void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg);

    static bool validate_fence(const SK_PolyFenceItem *items, uint16_t count);
    static uint16_t fence_storage_space_required(const SK_PolyFenceItem *items, uint16_t count);

private:
    bool format();
    bool write_records(const SK_PolyFenceItem *items, uint16_t count);
    void save_total(const SK_PolyFenceItem *items, uint16_t count);

    // Legacy points.
    void handle_msg_fence_point(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void handle_msg_fetch_fence_point(GCS_MAVLINK &link, const mavlink_message_t &msg);
    bool legacy_total_invalid() const;
    const SK_PolyFenceIndex::FenceIndex *get_or_create_return_point();
    bool hide_include_fence(uint16_t &offset);
    void close_include_fence(uint16_t at, uint8_t vertices);
    bool read_legacy_point(uint8_t idx, Vector2l &point);

    NV_Int8 &_total;
    const NV_Int16 &_options;
    Storage _board_storage;
    Storage *_storage = &_board_storage;

    SK_PolyFenceIndex _index;
    bool _index_attempted = false;
    bool _indexed = false;

    SK_PolyFenceLoaded _loaded;
    bool _load_attempted = false;
    uint32_t _load_time_ms = 0;
    int8_t _total_seen = 0;

    HAL_Semaphore _sem;
};
