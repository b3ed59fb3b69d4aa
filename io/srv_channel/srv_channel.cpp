/*
 * Turns the value of an output function into a pulse width for one channel and hands that pulse to
 * the driver. The pulse comes from a scaled value through calc_pwm, from a pulse set directly, or
 * from an RC input that output_ch passes through just before the write, replacing what was stored.
 * The shared have_pwm_mask decides between the first two. In a pass calc_pwm has to run before
 * output_ch, which sends the stored output_pwm.
 */
#include "io/srv_channel/srv_channel.h"

#include <stdlib.h>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "core/math/math_util.h"
#include "io/rc_channel/rc_channels.h"
#include "io/srv_channel/srv_channels.h"

uint32_t SRV_Channel::have_pwm_mask;

namespace {

// The scaling a function gets when the map is built (functions not listed get none).
struct FunctionScaling {
    int16_t first;
    int16_t last;
    bool angle;
    uint16_t limit;
};
// The blocks are inclusive and do not overlap, so their order is free. A function outside them,
// such as motor function 33, gets no limit here; while high_out is still 0 its pulse stays at
// SERVOn_MIN.
constexpr FunctionScaling FUNCTION_SCALINGS[] = {
    {2, 3, false, 100},     {11, 11, false, 100},   {70, 70, false, 100},  {73, 74, false, 100},
    {110, 110, false, 100}, {31, 32, false, 1000},  {41, 41, false, 1000}, {81, 81, false, 1000},
    {126, 126, false, 1000}, {4, 4, true, 4500},    {16, 21, true, 4500},  {24, 26, true, 4500},
    {45, 47, true, 4500},   {75, 80, true, 4500},   {86, 87, true, 4500},  {94, 109, true, 4500},
    {124, 125, true, 4500}, {127, 127, true, 4500}, {140, 155, true, 4500},
};

bool in_range(int16_t function, int16_t first, int16_t last)
{
    return function >= first && function <= last;
}

// A pulse width from a computed value: negative or oversized results are held at the
// ends of the pulse field.
uint16_t to_pulse(int32_t value)
{
    // Without the clamp a negative result would wrap in the cast: -1 would become 65535.
    return uint16_t(constrain_value(value, int32_t(0), int32_t(UINT16_MAX)));
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SRV_Channel::var_info[] = {
    // Pulse widths in us.
    PARAM_ROW("MIN", 1, SRV_Channel, servo_min, 1100),
    PARAM_ROW("MAX", 2, SRV_Channel, servo_max, 1900),
    PARAM_ROW("TRIM", 3, SRV_Channel, servo_trim, 1500),
    // Non-zero: the channel is reversed.
    PARAM_ROW("REVERSED", 4, SRV_Channel, reversed, 0),
    // The output function; -1 makes the pin a GPIO.
    PARAM_ROW("FUNCTION", 5, SRV_Channel, function, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SRV_Channel::SRV_Channel()
{
    NV_Param::setup_object_defaults(this, var_info);
    // All bits set means no channel is computed yet: output_pwm stays 0, no pulses, until
    // set_output_scaled clears the bit.
    have_pwm_mask = ~uint32_t(0);
}

bool SRV_Channel::is_motor(int16_t function)
{
    // Motor numbers are split, so motor index 8 is function 82, not 41.
    return in_range(function, k_motor1, k_motor8) || in_range(function, k_motor9, k_motor12);
}

bool SRV_Channel::should_e_stop(int16_t function)
{
    // The blocks are 30-40, 69-70, 73-74 and 81-85, which include all twelve motors.
    return in_range(function, k_engine_run_enable, k_motor8) || in_range(function, k_starter, k_throttle) ||
           in_range(function, k_throttleLeft, k_throttleRight) || in_range(function, k_boost_throttle, k_motor12);
}

void SRV_Channel::set_angle(uint16_t angle)
{
    flags = uint8_t(flags | FLAG_ANGLE | FLAG_SCALING_FIXED);
    high_out = angle;
}

void SRV_Channel::set_range(uint16_t high)
{
    // high_out serves both scalings, so the angle bit has to go when a range is chosen.
    flags = uint8_t((flags & ~FLAG_ANGLE) | FLAG_SCALING_FIXED);
    high_out = high;
}

void SRV_Channel::aux_servo_function_setup()
{
    // The map is rebuilt repeatedly; without this check the table would replace a limit chosen
    // through set_angle or set_range.
    if ((flags & FLAG_SCALING_FIXED) != 0) {
        return;
    }
    const int16_t f = function.get();
    for (const FunctionScaling &s : FUNCTION_SCALINGS) {
        if (in_range(f, s.first, s.last)) {
            if (s.angle) {
                set_angle(s.limit);
            } else {
                set_range(s.limit);
            }
            return;
        }
    }
}

uint16_t SRV_Channel::pwm_from_range(float scaled_value) const
{
    const int32_t min = servo_min.get();
    const int32_t max = servo_max.get();
    // Also keeps the division below from a zero high_out. With 1100 to 1900 and a limit of 1000,
    // the value 250 gives 1100 + 800 * 250 / 1000 = 1300, or 1700 when reversed.
    if (max <= min || high_out == 0) {
        return to_pulse(min);
    }
    float v = constrain_float(scaled_value, 0.0f, float(high_out));
    if (get_reversed()) {
        v = float(high_out) - v;
    }
    return to_pulse(min + int32_t(float(max - min) * v / float(high_out)));
}

uint16_t SRV_Channel::pwm_from_angle(float scaled_value) const
{
    const int32_t trim = servo_trim.get();
    if (high_out == 0) {
        return to_pulse(trim);
    }
    const float limit = float(high_out);
    const float v = constrain_float(get_reversed() ? -scaled_value : scaled_value, -limit, limit);
    // Each side of the trim has its own slope, so the trim need not be central. With 1100, 1500,
    // 1900 and a limit of 4500, the value 2250 gives 1700 and -2250 gives 1300.
    if (v > 0.0f) {
        return to_pulse(trim + int32_t(float(servo_max.get() - trim) * v / limit));
    }
    return to_pulse(trim - int32_t(-v * float(trim - servo_min.get()) / limit));
}

uint16_t SRV_Channel::pwm_from_scaled_value(float scaled_value) const
{
    return is_angle_type() ? pwm_from_angle(scaled_value) : pwm_from_range(scaled_value);
}

uint16_t SRV_Channel::get_limit_pwm(Limit limit) const
{
    // MIN and MAX mean the ends of the function's travel, so reversal swaps them; the trim is the
    // same both ways.
    switch (limit) {
    case Limit::TRIM:
        return to_pulse(servo_trim.get());
    case Limit::MIN:
        return to_pulse(get_reversed() ? servo_max.get() : servo_min.get());
    case Limit::MAX:
        return to_pulse(get_reversed() ? servo_min.get() : servo_max.get());
    case Limit::ZERO_PWM:
        break;
    }
    return 0;
}

void SRV_Channel::calc_pwm(float output_scaled)
{
    if ((have_pwm_mask & (1U << ch_num)) != 0) {
        return;
    }
    // The stop zeroes the value, not the pulse: a range function goes to its minimum end, an angle
    // function to its trim.
    if (SRV_Channels::emergency_stop && should_e_stop(function.get())) {
        output_scaled = 0.0f;
    }
    output_pwm = pwm_from_scaled_value(output_scaled);
}

void SRV_Channel::set_output_pwm(uint16_t pwm)
{
    output_pwm = pwm;
    have_pwm_mask |= 1U << ch_num;
}

bool SRV_Channel::passthrough_value(uint8_t rc_index, bool mapped, uint16_t &value, uint16_t &dead_zone) const
{
    const RC_Channel *rc_in = RC_Channels::rc_channel(rc_index);
    // On false the two output arguments are left unset, so the caller must not read them.
    if (rc_in == nullptr) {
        return false;
    }
    dead_zone = uint16_t(abs(rc_in->get_dead_zone()));
    if (!mapped) {
        value = rc_in->get_radio_in();
        return true;
    }
    const RC_Channels &inputs = rc();
    if (inputs.has_valid_input()) {
        if (rc_in->get_type() == RC_Channel::ControlType::ANGLE) {
            value = pwm_from_angle(rc_in->norm_input_dz() * MAPPED_RCIN_ANGLE);
        } else {
            // Moves an input of -1..1 to 0..4500, so a centred 0 becomes 2250, half of a 4500
            // range.
            value = pwm_from_range((rc_in->norm_input_ignore_trim() + 1.0f) * 0.5f * MAPPED_RCIN_ANGLE);
        }
    } else if ((uint32_t(SRV_Channels::_singleton->rc_fs_mask.get()) & (1U << ch_num)) != 0 &&
               inputs.in_rc_failsafe()) {
        value = pwm_from_angle(0.0f);
    } else {
        // Repeats the last value passed through, which holds the output while input is lost. It
        // starts at 0, so no pulses come before the first one.
        value = previous_radio_in;
    }
    return true;
}

void SRV_Channel::output_ch()
{
    const int16_t f = function.get();
    int16_t rc_index = -1;
    bool mapped = false;
    if (f == k_manual) {
        rc_index = ch_num;
    } else if (in_range(f, k_rcin1, k_rcin16)) {
        // Function 53 reads RC index 2, the third input; so does its scaled counterpart, 142.
        rc_index = int16_t(f - k_rcin1);
    } else if (in_range(f, k_rcin1_mapped, k_rcin16_mapped)) {
        rc_index = int16_t(f - k_rcin1_mapped);
        mapped = true;
    }
    uint16_t value;
    uint16_t dead_zone;
    if (rc_index >= 0 && passthrough_value(uint8_t(rc_index), mapped, value, dead_zone)) {
        // While holding, previous_radio_in is not updated, so a slow drift still adds up against
        // the same reference and ends the hold once it exceeds the dead zone.
        if (!hold_until_rc_moves) {
            output_pwm = value;
            previous_radio_in = value;
        } else if (abs(int32_t(value) - int32_t(previous_radio_in)) > int32_t(dead_zone)) {
            output_pwm = value;
            hold_until_rc_moves = false;
        }
    }
    SRV_Channels::write_channel(ch_num, output_pwm);
}
