#pragma once

#include <stdint.h>

// Which parts of the navigation solution are valid: one 32-bit word of flags that the
// Kalman filter rebuilds on every step and the controllers and failsafes read.
union nav_filter_status {
    struct {
        uint32_t attitude_ok : 1;            // 0
        uint32_t horiz_vel_ok : 1;           // 1
        uint32_t vert_vel_ok : 1;            // 2
        uint32_t horiz_pos_rel_ok : 1;       // 3
        uint32_t horiz_pos_abs_ok : 1;       // 4
        uint32_t vert_pos_ok : 1;            // 5
        uint32_t terrain_alt_ok : 1;         // 6
        uint32_t const_pos_mode : 1;         // 7
        uint32_t pred_horiz_pos_rel_ok : 1;  // 8
        uint32_t pred_horiz_pos_abs_ok : 1;  // 9
        uint32_t takeoff_detected : 1;       // 10
        uint32_t takeoff_expected : 1;       // 11
        uint32_t touchdown_expected : 1;     // 12
        uint32_t using_gps : 1;              // 13
        uint32_t gps_glitching : 1;          // 14
        uint32_t gps_quality_good : 1;       // 15
        uint32_t filter_initialised : 1;     // 16
        uint32_t rejecting_airspeed : 1;     // 17
        uint32_t dead_reckoning : 1;         // 18
    } flags;
    uint32_t value;
};

static_assert(sizeof(nav_filter_status) == 4, "one 32-bit word");

// The contents of the ground station's filter status report: the flag bits of its
// message and the square roots of the test ratios.
struct nav_ekf_status_report {
    uint16_t flags;
    float velocity_variance;
    float pos_horiz_variance;
    float pos_vert_variance;
    float compass_variance;
    float terrain_alt_variance;
    float airspeed_variance;
};
