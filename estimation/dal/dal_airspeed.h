#pragma once

// The airspeed sensors as the filter sees them in one frame (only when the vehicle has
// any): the primary, the count and per sensor its airspeed, health, use and last update.

#include <stdint.h>

#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_Airspeed {
public:
    static constexpr uint8_t AIRSPEED_MAX_SENSORS = 2;

    void start_frame(NV_DAL &dal);

    uint8_t get_num_sensors() const { return _RASH.num_sensors; }
    uint8_t get_primary() const { return _RASH.primary; }
    bool healthy(uint8_t i) const { return _RASI[index(i)].healthy != 0; }
    bool healthy() const { return healthy(get_primary()); }
    bool use(uint8_t i) const { return _RASI[index(i)].use != 0; }
    bool use() const { return use(get_primary()); }
    float get_airspeed(uint8_t i) const { return _RASI[index(i)].airspeed; }
    float get_airspeed() const { return get_airspeed(get_primary()); }
    uint32_t last_update_ms(uint8_t i) const { return _RASI[index(i)].last_update_ms; }
    uint32_t last_update_ms() const { return last_update_ms(get_primary()); }

    void handle_message(const log_RASH &msg) { _RASH = msg; }
    void handle_message(const log_RASI &msg)
    {
        if (msg.instance < AIRSPEED_MAX_SENSORS) {
            _RASI[msg.instance] = msg;
        }
    }

    const log_RASH &RASH() const { return _RASH; }
    const log_RASI &RASI(uint8_t i) const { return _RASI[index(i)]; }

private:
    static uint8_t index(uint8_t i) { return i < AIRSPEED_MAX_SENSORS ? i : 0; }

    log_RASH _RASH{};
    bool _RASH_failed = false;
    log_RASI _RASI[AIRSPEED_MAX_SENSORS]{};
    bool _RASI_failed[AIRSPEED_MAX_SENSORS]{};
};
