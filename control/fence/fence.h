#pragma once

// The geofence: up to four fences (maximum altitude above home, a circle around home,
// the stored polygons and circles, minimum altitude above home), checked against the
// attitude reference's position; the breach bookkeeping that the vehicle's failsafe and
// the ground-station reports read; destinations tested against the fences; the fence's
// pre-arm check.

#include <stdint.h>

#include "control/fence/polyfence_loader.h"
#include "core/location/location.h"
#include "core/param/param.h"

class SK_Fence {
public:
    // Fence kinds: bits of FENCE_TYPE, of the breach mask and of check()'s result.
    static constexpr uint8_t FENCE_TYPE_ALT_MAX = 1;
    static constexpr uint8_t FENCE_TYPE_CIRCLE = 2;
    static constexpr uint8_t FENCE_TYPE_POLYGON = 4;
    static constexpr uint8_t FENCE_TYPE_ALT_MIN = 8;

    static constexpr uint16_t BREACH_COUNT_MAX = 65500;
    // After a breach the altitude and circle fences report again this much further out.
    static constexpr float BREACH_REPEAT_M = 20.0f;
    static constexpr uint32_t MANUAL_RECOVERY_MS = 10000;
    static constexpr uint32_t STATUS_SEND_INTERVAL_MS = 1000;

    // FENCE_AUTOENABLE.
    enum class AutoEnable : uint8_t {
        OFF = 0,
        DISABLE_ON_LANDING = 1,
        DISABLE_FLOOR_ON_LANDING = 2,
        ENABLE_ON_ARMING = 3,
    };

    // The log events of enabling and disabling.
    static constexpr uint8_t LOG_EVENT_FENCE_ENABLE = 41;
    static constexpr uint8_t LOG_EVENT_FENCE_DISABLE = 42;
    static constexpr uint8_t LOG_EVENT_FENCE_FLOOR_ENABLE = 80;
    static constexpr uint8_t LOG_EVENT_FENCE_FLOOR_DISABLE = 81;

    SK_Fence();
    SK_Fence(const SK_Fence &) = delete;
    SK_Fence &operator=(const SK_Fence &) = delete;

    static SK_Fence *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Sets FENCE_ENABLE in memory; enabling turns the floor on, disabling clears every
    // breach and turns it off.
    void enable(bool value);
    void enable_floor();
    void disable_floor();
    // At the start of a landing, as FENCE_AUTOENABLE says.
    void auto_disable_fence_for_landing();

    bool enabled() const { return _enabled.get() != 0; }
    bool present() const;
    uint8_t get_enabled_fences() const;
    AutoEnable auto_enabled() const { return AutoEnable(_auto_enabled.get()); }

    // The fences newly breached in this call.
    uint8_t check();
    // m beyond the fences of the mask, the largest; 0 when none.
    float get_breach_distance(uint8_t fence_type) const;
    // Suspends the checks for 10 s while some fence is breached.
    void manual_recovery_start();
    bool check_destination_within_fence(const Location &loc);
    bool pre_arm_check(const char *&fail_msg) const;

    bool sys_status_present() const { return present(); }
    bool sys_status_enabled() const;
    bool sys_status_failed() const;

    // 10 Hz.
    void update() { _poly_loader.update(); }

    SK_PolyFence_loader &polyfence() { return _poly_loader; }
    const SK_PolyFence_loader &polyfence() const { return _poly_loader; }

    uint8_t get_breaches() const { return _breached_fences; }
    uint16_t get_breach_count() const { return _breach_count; }
    uint32_t get_breach_time() const { return _breach_time_ms; }
    int8_t get_action() const { return _action.get(); }
    float get_margin() const { return _margin.get(); }
    float get_safe_alt_max() const { return _alt_max.get(); }
    float get_safe_alt_min() const { return _alt_min.get(); }
    float get_radius() const { return _circle_radius.get(); }
    bool floor_enabled() const { return _floor_enabled; }

private:
    // A fence the vehicle passes beyond, with its re-report threshold.
    struct Limit {
        float backup = 0.0f;  // next-breach threshold, 0: none
        float distance = 0.0f;
    };

    bool check_fence_alt_max();
    bool check_fence_alt_min();
    bool check_fence_circle();
    bool check_fence_polygon();
    // Whether `value` newly breaks the fence at `fence_value`: beyond it means above
    // for `sign` +1 and below for -1.
    bool check_limit(uint8_t fence_type, Limit &limit, float fence_value, float value, float sign);
    void read_current_alt();
    void record_breach(uint8_t fence_type);
    void clear_breach(uint8_t fence_type, Limit &limit);

    static SK_Fence *_singleton;

    NV_Int8 _enabled;
    NV_Int8 _enabled_fences;
    NV_Int8 _action;
    NV_Float _alt_max;
    NV_Float _circle_radius;
    NV_Float _margin;
    NV_Int8 _total;
    NV_Float _alt_min;
    NV_Int8 _ret_rally;
    NV_Int16 _ret_altitude;
    NV_Int8 _auto_enabled;
    NV_Int16 _options;

    uint8_t _breached_fences = 0;
    uint16_t _breach_count = 0;
    uint32_t _breach_time_ms = 0;
    uint32_t _last_status_send_ms = 0;
    uint32_t _manual_recovery_start_ms = 0;
    bool _floor_enabled = false;
    Limit _alt_max_limit;
    Limit _alt_min_limit;
    Limit _circle_limit;
    float _home_distance = 0.0f;
    float _curr_alt = 0.0f;

    SK_PolyFence_loader _poly_loader;
};

namespace NV {
SK_Fence *fence();
}
