#pragma once

// The compasses as the filter sees them in one frame: declination, availability, count,
// enabled count, consistency, the first usable compass and per compass its offsets,
// field, use for yaw, health and scale factor.

#include <stdint.h>

#include "core/math/vector3.h"
#include "estimation/dal/dal_log_structure.h"

class NV_DAL;

class NV_DAL_Compass {
public:
    static constexpr uint8_t COMPASS_MAX_INSTANCES = 3;
    // The compass library's learning mode in which the filter learns the offsets.
    static constexpr int8_t LEARN_INFLIGHT_EKF = 3;

    void start_frame(NV_DAL &dal);

    float get_declination() const { return _RMGH.declination; }
    bool available() const { return _RMGH.available != 0; }
    uint8_t get_count() const { return _RMGH.count; }
    bool auto_declination_enabled() const { return _RMGH.auto_declination_enabled != 0; }
    uint8_t get_num_enabled() const { return _RMGH.num_enabled; }
    bool learn_offsets_enabled() const { return _RMGH.learn_offsets_enabled != 0; }
    bool consistent() const { return _RMGH.consistent != 0; }
    uint8_t get_first_usable() const { return _RMGH.first_usable; }
    bool use_for_yaw(uint8_t i) const { return _RMGI[index(i)].use_for_yaw != 0; }
    // The first usable compass's.
    bool use_for_yaw() const { return use_for_yaw(get_first_usable()); }
    bool healthy(uint8_t i) const { return _RMGI[index(i)].healthy != 0; }
    bool healthy() const { return healthy(get_first_usable()); }
    bool have_scale_factor(uint8_t i) const { return _RMGI[index(i)].have_scale_factor != 0; }
    uint32_t last_update_usec(uint8_t i) const { return _RMGI[index(i)].last_update_usec; }
    uint32_t last_update_usec() const { return last_update_usec(get_first_usable()); }
    Vector3f get_offsets(uint8_t i) const;
    Vector3f get_field(uint8_t i) const;

    void handle_message(const log_RMGH &msg) { _RMGH = msg; }
    void handle_message(const log_RMGI &msg)
    {
        if (msg.instance < COMPASS_MAX_INSTANCES) {
            _RMGI[msg.instance] = msg;
        }
    }

    const log_RMGH &RMGH() const { return _RMGH; }
    const log_RMGI &RMGI(uint8_t i) const { return _RMGI[index(i)]; }

private:
    static uint8_t index(uint8_t i) { return i < COMPASS_MAX_INSTANCES ? i : 0; }

    log_RMGH _RMGH{};
    bool _RMGH_failed = false;
    log_RMGI _RMGI[COMPASS_MAX_INSTANCES]{};
    bool _RMGI_failed[COMPASS_MAX_INSTANCES]{};
};
