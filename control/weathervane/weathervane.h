#pragma once

#include <stdint.h>

#include "core/param/param.h"

// Weathervaning: the lean the position controller needs to hold the vehicle against the
// wind becomes a yaw rate that turns the nose, the tail or a side into the wind, so that
// less lean is needed. The automatic yaw asks it every pass while the mode allows it;
// after two seconds of conditions that hold (calls no more than 250 ms apart) it answers
// with a filtered rate and announces itself once.
class SK_WeatherVane {
public:
    SK_WeatherVane();
    SK_WeatherVane(const SK_WeatherVane &) = delete;
    SK_WeatherVane &operator=(const SK_WeatherVane &) = delete;

    // WVANE_ENABLE, WVANE_TAKEOFF and WVANE_LAND directions.
    enum class Direction : int8_t {
        OFF = 0,
        NOSE_IN = 1,
        NOSE_OR_TAIL_IN = 2,
        SIDE_IN = 3,
        TAIL_IN = 4,
    };
    static constexpr uint32_t ACTIVE_DELAY_MS = 2000;
    // A longer gap between calls starts the delay again.
    static constexpr uint32_t CALL_GAP_MAX_MS = 250;

    // True with a yaw rate (cd/s) in yaw_output while weathervaning; yaw_output is left
    // alone otherwise. pilot_yaw is the pilot's yaw input, hgt the height above ground
    // (m), roll and pitch the position controller's lean targets (cd; roll without trim).
    bool get_yaw_out(float &yaw_output, int16_t pilot_yaw, float hgt, float roll_cdeg, float pitch_cdeg,
                     bool is_takeoff, bool is_landing);
    void reset();
    void allow_weathervaning(bool allow) { _allowed = allow; }
    bool allowed() const { return _allowed; }

    static const NV_Param::GroupInfo var_info[];

private:
    // The direction for the phase of flight; OFF when none.
    int8_t direction(bool is_takeoff, bool is_landing) const;
    // The speed limits hold (or are not set).
    bool speeds_allow() const;
    // The unfiltered rate request for the direction, and its name for the announcement.
    float request(int8_t direction, float roll_cdeg, float pitch_cdeg, const char *&name) const;

    NV_Int8 _direction;
    NV_Float _gain;
    NV_Float _min_dz_ang_deg;
    NV_Float _min_height;
    NV_Float _max_vel_xy;
    NV_Float _max_vel_z;
    NV_Int8 _takeoff_direction;
    NV_Int8 _landing_direction;
    NV_Int16 _options;

    float _last_output = 0.0f;
    bool _active_msg_sent = false;
    uint32_t _first_active_time_ms = 0;
    uint32_t _last_check_ms = 0;
    bool _allowed = true;
};
