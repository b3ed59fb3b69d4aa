#pragma once

// What the logger reads from libraries above it: the mission, rally and fence stores,
// RC channels, RSSI, compasses, servo functions, the attitude estimate and the board's
// stack log. The vehicle installs an implementation; until then every source is absent.

#include <stddef.h>
#include <stdint.h>

#include "core/math/vector3.h"
#include "mavlink/messages.h"

class NV_LoggerLinks {
public:
    struct RallyPoint {
        int32_t lat;
        int32_t lng;
        int16_t alt;
        uint8_t flags;
    };

    struct FenceItem {
        uint8_t type;
        int32_t lat;
        int32_t lng;
        uint8_t vertex_count;
        float radius;
    };

    struct CompassSample {
        Vector3f field;             // milligauss
        Vector3f offsets;           // milligauss
        Vector3f motor_compensation;  // milligauss
        bool healthy;
        uint32_t last_update_ms;
    };

    struct RCInputState {
        uint16_t radio_in[16];
        uint16_t override_mask;
        bool has_valid_input;
        bool in_failsafe;
    };

    // The mission store: false when there is none.
    virtual bool have_mission() { return false; }
    virtual uint16_t mission_num_commands() { return 0; }
    // Stored command `index` read and converted to a MISSION_ITEM_INT.
    virtual bool mission_item(uint16_t index, mavlink_mission_item_int_t &item)
    {
        (void)index, (void)item;
        return false;
    }

    virtual bool have_rally() { return false; }
    virtual uint8_t rally_count() { return 0; }
    virtual bool rally_point(uint8_t index, RallyPoint &point)
    {
        (void)index, (void)point;
        return false;
    }

    virtual bool have_fence() { return false; }
    virtual uint16_t fence_count() { return 0; }
    virtual bool fence_item(uint16_t index, FenceItem &item)
    {
        (void)index, (void)item;
        return false;
    }

    // RC channels: false when there are none.
    virtual bool rc_input(RCInputState &state)
    {
        (void)state;
        return false;
    }
    // Receiver signal strength and link quality: false without an RSSI object.
    virtual bool rssi(float &rssi, float &link_quality)
    {
        (void)rssi, (void)link_quality;
        return false;
    }
    // Whether output `chan` (0-based) is used as a GPIO pin (output function -1).
    virtual bool output_is_gpio(uint8_t chan)
    {
        (void)chan;
        return false;
    }
    virtual uint8_t safety_switch_state() { return 0; }

    // Compasses by instance.
    virtual uint8_t compass_count() { return 0; }
    virtual bool compass_sample(uint8_t instance, CompassSample &sample)
    {
        (void)instance, (void)sample;
        return false;
    }

    // Keeps the attitude estimate running during a wait of the main thread.
    virtual void ahrs_update() {}
    // Writes the next STAK record of the board's stack log.
    virtual void log_stack_info() {}
    // The board's identity text; false when it has none.
    virtual bool system_id(char *buffer, size_t size)
    {
        (void)buffer, (void)size;
        return false;
    }

protected:
    ~NV_LoggerLinks() = default;
};
