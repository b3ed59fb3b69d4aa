/*
 * Turns the lean targets of the position controller into a filtered yaw rate. Each call of
 * get_yaw_out first picks the direction for the phase of flight and checks the pilot, height and
 * speed conditions; one that fails calls reset, which clears the filter and the delay. Once the
 * conditions have held for the delay, request gives a raw rate from roll and pitch, and a low-pass
 * filter smooths it into the output. The timers, the filter value and the announcement flag carry
 * over between calls, so the caller must keep calling without long gaps.
 */
#include "control/weathervane/weathervane.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "core/math/vector3.h"
#include "estimation/ahrs/ahrs.h"

namespace {

// WVANE_OPTIONS bit 0: the nose-in and tail-in directions also react to pitch.
constexpr int16_t OPTION_PITCH_ENABLE = 1 << 0;
constexpr int8_t DIRECTION_PARAM_UNSET = -1;

float clip_positive(float x)
{
    return x > 0.0f ? x : 0.0f;
}

float square(float x)
{
    return x * x;
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_WeatherVane::var_info[] = {
    // Direction turned into the wind: 0 off, 1 nose, 2 nose or tail, 3 side, 4 tail
    // (-1 is also off).
    PARAM_ROW_FLAGS("ENABLE", 1, SK_WeatherVane, _direction, 0, NV_Param::FLAG_ENABLE),
    // Output gain.
    PARAM_ROW("GAIN", 2, SK_WeatherVane, _gain, 1.0f),
    // Lean below which no yaw is asked for, degrees.
    PARAM_ROW("ANG_MIN", 3, SK_WeatherVane, _min_dz_ang_deg, 1.0f),
    // Height above ground below which no yaw is asked for, m; 0: no limit.
    PARAM_ROW("HGT_MIN", 4, SK_WeatherVane, _min_height, 0.0f),
    // Horizontal ground speed above which no yaw is asked for, m/s; 0: no limit.
    PARAM_ROW("SPD_MAX", 5, SK_WeatherVane, _max_vel_xy, 2.0f),
    // Vertical speed above which no yaw is asked for, m/s; 0: no limit.
    PARAM_ROW("VELZ_MAX", 6, SK_WeatherVane, _max_vel_z, 1.0f),
    // Direction during takeoff; -1: WVANE_ENABLE's.
    PARAM_ROW("TAKEOFF", 7, SK_WeatherVane, _takeoff_direction, -1),
    // Direction during landing; -1: WVANE_ENABLE's.
    PARAM_ROW("LAND", 8, SK_WeatherVane, _landing_direction, -1),
    // Bit 0: the nose-in and tail-in directions also react to pitch.
    PARAM_ROW("OPTIONS", 9, SK_WeatherVane, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_WeatherVane::SK_WeatherVane()
{
    NV_Param::setup_object_defaults(this, var_info);
}

// The next activation waits the full delay and its rate grows from 0 again. The permission set by
// allow_weathervaning is kept.
void SK_WeatherVane::reset()
{
    _last_output = 0.0f;
    _active_msg_sent = false;
    _first_active_time_ms = 0;
    _last_check_ms = NV_HAL::millis();
}

// A takeoff or landing value of 0 or more replaces WVANE_ENABLE's, so 0 there switches that phase
// off. With both flags set, landing wins because it is tested last.
int8_t SK_WeatherVane::direction(bool is_takeoff, bool is_landing) const
{
    int8_t d = _direction;
    if (is_takeoff && _takeoff_direction >= 0) {
        d = _takeoff_direction;
    }
    if (is_landing && _landing_direction >= 0) {
        d = _landing_direction;
    }
    return d == DIRECTION_PARAM_UNSET ? int8_t(Direction::OFF) : d;
}

// Without limits no velocity is needed. With either limit set, an unavailable velocity estimate
// counts as too fast.
bool SK_WeatherVane::speeds_allow() const
{
    const bool limit_xy = is_positive(_max_vel_xy);
    const bool limit_z = is_positive(_max_vel_z);
    if (!limit_xy && !limit_z) {
        return true;
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Vector3f vel_ned;
    if (ahrs == nullptr || !ahrs->get_velocity_NED(vel_ned)) {
        return false;
    }
    // Comparing squares avoids the root: 1.5 m/s north and 1.5 m/s east give 4.5, above the 4 of a
    // 2 m/s limit.
    if (limit_xy && square(vel_ned.x) + square(vel_ned.y) > square(_max_vel_xy.get())) {
        return false;
    }
    return !limit_z || fabsf(vel_ned.z) <= _max_vel_z;
}

float SK_WeatherVane::request(int8_t direction, float roll_cdeg, float pitch_cdeg, const char *&name) const
{
    // Degrees to centidegrees, the unit of the lean targets.
    const float deadzone = _min_dz_ang_deg * 100.0f;
    const bool use_pitch = (_options.get() & OPTION_PITCH_ENABLE) != 0;
    const bool roll_neg = is_negative(roll_cdeg);
    const bool roll_pos = is_positive(roll_cdeg);
    const bool pitch_pos = is_positive(pitch_cdeg);
    float output;
    switch (Direction(direction)) {
    case Direction::NOSE_IN:
        name = "nose in";
        // Leaning back beyond the dead zone means the tail is towards the wind, so the pitch adds
        // to the request even when roll is 0. With a dead zone of 100, roll -500 and pitch 300 the
        // result is -(200 + 500) = -700; without the option it is -(500 - 100) = -400.
        if (use_pitch && is_positive(pitch_cdeg - deadzone)) {
            output = (pitch_cdeg - deadzone) + fabsf(roll_cdeg);
        } else {
            output = clip_positive(fabsf(roll_cdeg) - deadzone);
        }
        return roll_neg ? -output : output;
    case Direction::NOSE_OR_TAIL_IN:
        name = "nose or tail in";
        output = clip_positive(fabsf(roll_cdeg) - deadzone);
        // Pitch tells which end is nearer the wind and so selects the sign: roll 500 gives +400
        // with pitch -300, but -400 with pitch 300 (dead zone 100).
        return roll_neg == pitch_pos ? output : -output;
    case Direction::SIDE_IN:
        name = "side in";
        // Here pitch is the lean to remove and roll only selects the sign.
        output = clip_positive(fabsf(pitch_cdeg) - deadzone);
        return roll_pos == pitch_pos ? output : -output;
    case Direction::TAIL_IN:
        name = "tail in";
        // The mirror of nose in: pitch below minus the dead zone adds its excess. Roll 500 and
        // pitch -300 with a dead zone of 100 give -(500 + 200) = -700.
        if (use_pitch && is_negative(deadzone + pitch_cdeg)) {
            output = fabsf(roll_cdeg) - (deadzone + pitch_cdeg);
        } else {
            output = clip_positive(fabsf(roll_cdeg) - deadzone);
        }
        return roll_pos ? -output : output;
    case Direction::OFF:
        break;
    }
    name = "";
    return 0.0f;
}

bool SK_WeatherVane::get_yaw_out(float &yaw_output, int16_t pilot_yaw, float hgt, float roll_cdeg,
                                 float pitch_cdeg, bool is_takeoff, bool is_landing)
{
    const int8_t d = direction(is_takeoff, is_landing);
    // WVANE_ENABLE at 0 switches off everything, whatever the takeoff and landing directions are;
    // at -1 those two can still act.
    const bool inactive = _direction == 0 || !_allowed || pilot_yaw != 0 || !is_positive(_gain) ||
                          d == int8_t(Direction::OFF) || (is_positive(_min_height) && hgt <= _min_height) ||
                          !speeds_allow();
    if (inactive) {
        reset();
        return false;
    }

    const uint32_t now = NV_HAL::millis();
    // This must precede the update of the check time. After a gap the code below sees a first
    // active time of 0 and restarts the delay.
    if (now - _last_check_ms > CALL_GAP_MAX_MS) {
        reset();
    }
    _last_check_ms = now;
    if (_first_active_time_ms == 0) {
        _first_active_time_ms = now;
        return false;
    }
    if (now - _first_active_time_ms < ACTIVE_DELAY_MS) {
        return false;
    }

    const char *name = "";
    const float output = request(d, roll_cdeg, pitch_cdeg, name);
    // The flag is cleared only by reset, so a change of direction without a break is not announced
    // again.
    if (!_active_msg_sent) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Weathervane Active: %s", name);
        _active_msg_sent = true;
    }
    // Each call moves the output 2 % of the way to gain times request: a steady 1000 with gain 1
    // gives 20, then 39.6. The smoothing time therefore depends on the call rate.
    _last_output = 0.98f * _last_output + 0.02f * _gain * output;
    yaw_output = _last_output;
    return true;
}
