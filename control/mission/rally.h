#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "core/param/param.h"
#include "core/param/stored_count.h"

// One stored rally point (15 bytes, little-endian, packed).
struct __attribute__((packed)) RallyLocation {
    int32_t lat;  // 1e-7 degrees
    int32_t lng;
    int16_t alt;        // m, in the frame the flags give
    int16_t break_alt;  // m, stored and reported only
    uint16_t land_dir;  // stored and reported only
    uint8_t flags;      // bits 0-1 rally flags; bit 2 frame valid; bits 3-4 altitude frame
};
static_assert(sizeof(RallyLocation) == 15, "rally record is 15 bytes");

// Alternative return points, kept in the rally storage area, and the choice between the
// nearest of them and home for a return to launch.
class NV_Rally {
public:
    static constexpr uint8_t FLAG_FRAME_VALID = 1U << 2;
    static constexpr uint8_t FRAME_SHIFT = 3;

    NV_Rally();
    NV_Rally(const NV_Rally &) = delete;
    NV_Rally &operator=(const NV_Rally &) = delete;
    virtual ~NV_Rally() = default;

    static NV_Rally *get_singleton() { return _singleton; }

    uint8_t get_rally_total() const { return uint8_t(_rally_point_total_count.get()); }
    uint8_t get_rally_max() const;
    uint32_t last_change_time_ms() const { return _changed_ms; }

    bool get_rally_point_with_index(uint8_t i, RallyLocation &out) const;
    bool set_rally_point_with_index(uint8_t i, const RallyLocation &point);
    bool append(const RallyLocation &point);
    void truncate(uint8_t count);

    Location rally_location_to_location(const RallyLocation &point) const;
    bool find_nearest_rally_point(const Location &current, RallyLocation &out) const;
    Location calc_best_rally_or_home_location(const Location &current, float rtl_home_alt_amsl_cm) const;

    virtual bool is_valid(const Location &) const { return true; }

    static const NV_Param::GroupInfo var_info[];

private:
    bool write_point(uint8_t i, const RallyLocation &point);

    NV_Int8 _rally_point_total_count;
    NV_Float _rally_limit_km;
    NV_Int8 _rally_incl_home;
    // RALLY_TOTAL saved in order with the points it covers.
    NV_StoredCountOf<NV_Int8> _stored_total{_rally_point_total_count};

    uint32_t _changed_ms = 0xFFFFFFFF;

    static NV_Rally *_singleton;
};

namespace NV {
NV_Rally *rally();
}
