#pragma once

// The barometers as the filter sees them in one frame: the primary, the count and per
// sensor its altitude, last update and health.

#include <stdint.h>

#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_Baro {
public:
    static constexpr uint8_t BARO_MAX_INSTANCES = 3;

    void start_frame(NV_DAL &dal);

    uint8_t get_primary() const { return _RBRH.primary; }
    uint8_t num_instances() const { return _RBRH.num_instances; }
    bool healthy(uint8_t i) const { return _RBRI[index(i)].healthy != 0; }
    bool healthy() const { return healthy(get_primary()); }
    float get_altitude(uint8_t i) const { return _RBRI[index(i)].altitude; }
    float get_altitude() const { return get_altitude(get_primary()); }
    uint32_t get_last_update(uint8_t i) const { return _RBRI[index(i)].last_update_ms; }
    uint32_t get_last_update() const { return get_last_update(get_primary()); }
    // Asks the barometer library to make the present readings its zero.
    void update_calibration();

    void handle_message(const log_RBRH &msg) { _RBRH = msg; }
    void handle_message(const log_RBRI &msg)
    {
        if (msg.instance < BARO_MAX_INSTANCES) {
            _RBRI[msg.instance] = msg;
        }
    }

    const log_RBRH &RBRH() const { return _RBRH; }
    const log_RBRI &RBRI(uint8_t i) const { return _RBRI[index(i)]; }

private:
    static uint8_t index(uint8_t i) { return i < BARO_MAX_INSTANCES ? i : 0; }

    log_RBRH _RBRH{};
    bool _RBRH_failed = false;
    log_RBRI _RBRI[BARO_MAX_INSTANCES]{};
    bool _RBRI_failed[BARO_MAX_INSTANCES]{};
};
