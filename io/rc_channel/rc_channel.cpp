/*
 * Turns one channel's pulse into control values and switch actions. update() picks the pulse, from
 * a live override first and the receiver otherwise, stores it in radio_in and scales it into
 * control_in by the control type. The other scaling methods and the switch readers work from the
 * same stored pulse, so they see nothing new until update() or set_radio_in() runs. The
 * mode-switch and auxiliary paths both pass through debounce_completed() and share one
 * switch_state per channel. Overrides, timeouts and option bits are checked through the
 * RC_Channels object, which has to exist before these methods are called.
 */
#include "io/rc_channel/rc_channel.h"

#include <stdlib.h>

#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "io/rc_channel/rc_channels.h"

namespace {
// Switch positions of a 3-position switch: low below, high above.
constexpr uint16_t SWITCH_LOW_BELOW = 1200;
constexpr uint16_t SWITCH_HIGH_ABOVE = 1800;
// Upper limits (inclusive) of flight-mode switch positions 0 to 3; position 4 runs below
// SIX_POS_5_FROM, position 5 from it.
constexpr uint16_t SIX_POS_LIMITS[] = {1230, 1360, 1490, 1620};
constexpr uint16_t SIX_POS_5_FROM = 1750;

bool switch_pulse_valid(uint16_t pulse)
{
    // Both ends are excluded. A pulse of 0, which radio_in holds before the first update, is
    // therefore no position instead of a low one.
    return pulse > RC_Channel::SWITCH_PULSE_MIN && pulse < RC_Channel::SWITCH_PULSE_MAX;
}
}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RC_Channel::var_info[] = {
    PARAM_ROW("MIN", 1, RC_Channel, radio_min, 1100),
    PARAM_ROW("TRIM", 2, RC_Channel, radio_trim, 1500),
    PARAM_ROW("MAX", 3, RC_Channel, radio_max, 1900),
    // Non-zero: the channel is reversed.
    PARAM_ROW("REVERSED", 4, RC_Channel, reversed, 0),
    // Dead zone around the trim (sticks) or above the minimum (throttle), in us.
    PARAM_ROW("DZ", 5, RC_Channel, dead_zone, 0),
    // The auxiliary function of the channel's switch.
    PARAM_ROW("OPTION", 6, RC_Channel, option, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

RC_Channel::RC_Channel()
{
    // The parameter members carry no initial values of their own, so the defaults come from the
    // var_info rows.
    NV_Param::setup_object_defaults(this, var_info);
}

// --- Scaling ---------------------------------------------------------------------------

void RC_Channel::set_range(uint16_t high)
{
    // The type and high_in only take effect in the next update(); control_in is not rescaled here.
    // Until one of the two setters has run, high_in is 0 and the control value stays 0.
    type_in = ControlType::RANGE;
    high_in = int16_t(high);
}

void RC_Channel::set_angle(uint16_t angle)
{
    type_in = ControlType::ANGLE;
    high_in = int16_t(angle);
}

void RC_Channel::set_default_dead_zone(int16_t dzone)
{
    // The sign is dropped because the scaling adds the dead zone to the minimum or spreads it
    // around the trim, which needs a width of zero or more.
    dead_zone.set_default(int16_t(abs(dzone)));
}

bool RC_Channel::update()
{
    RC_Channels &channels = rc();
    // A live override wins over the receiver. With IGNORE_OVERRIDES set the channel falls through
    // to the receiver, provided one has been seen.
    if (has_override() && !channels.option_is_enabled(RC_Channels::Option::IGNORE_OVERRIDES)) {
        radio_in = override_value;
    } else if (channels.has_had_rc_receiver() && !channels.option_is_enabled(RC_Channels::Option::IGNORE_RECEIVER)) {
        radio_in = hal.rcin->read(ch_in);
    } else {
        // Without a source, radio_in and control_in keep their last values, so callers have to
        // look at the result to know whether they are fresh.
        return false;
    }
    control_in = type_in == ControlType::RANGE ? pwm_to_range() : pwm_to_angle();
    return true;
}

// Each side of the trim is scaled on its own, so both ends reach full deflection even when the
// trim is off centre. With minimum 1100, trim 1500, maximum 1900, dead zone 30 and high_in 4500, a
// pulse of 1715 gives 4500 * (1715 - 1530) / (1900 - 1530) = 2250, and 1285 gives -2250.
int16_t RC_Channel::pwm_to_angle_dz_trim(uint16_t dzone, uint16_t trim) const
{
    // Clamping to the calibrated ends keeps a pulse beyond them from scaling past high_in.
    const int32_t r = constrain_value(int32_t(radio_in), int32_t(radio_min.get()), int32_t(radio_max.get()));
    const int32_t reverse_mul = get_reverse() ? -1 : 1;
    const int32_t high = int32_t(trim) + dzone;
    const int32_t low = int32_t(trim) - dzone;
    const int32_t max = radio_max.get();
    const int32_t min = radio_min.get();
    // The output starts from 0 at the edge of the dead zone, so there is no jump when the stick
    // leaves it. The second test keeps the divisor from being zero.
    if (r > high && max != high) {
        return int16_t(reverse_mul * int32_t(high_in) * (r - high) / (max - high));
    }
    if (r < low && low != min) {
        return int16_t(reverse_mul * int32_t(high_in) * (r - low) / (low - min));
    }
    return 0;
}

int16_t RC_Channel::pwm_to_angle_dz(uint16_t dzone) const
{
    return pwm_to_angle_dz_trim(dzone, uint16_t(radio_trim.get()));
}

int16_t RC_Channel::pwm_to_angle() const
{
    return pwm_to_angle_dz(uint16_t(dead_zone.get()));
}

// Takes the pulse as an argument so that get_control_mid() can scale a pulse that was never
// received. With 1100 to 1900, dead zone 30 and high_in 1000, a pulse of 1515 gives 1000 * (1515 -
// 1130) / (1900 - 1130) = 500.
int16_t RC_Channel::range_for(uint16_t pulse, uint16_t dzone) const
{
    const int32_t max = radio_max.get();
    const int32_t min = radio_min.get();
    int32_t r = constrain_value(int32_t(pulse), min, max);
    if (get_reverse()) {
        // The pulse is mirrored before the dead zone is applied, so the dead zone stays at the
        // zero end of the output. Between 1100 and 1900, a pulse of 1515 becomes 1485.
        r = max - (r - min);
    }
    const int32_t low = min + dzone;
    // Here r is at most max, so being above low also means that max - low is positive and the
    // division is defined.
    if (r > low) {
        return int16_t(int32_t(high_in) * (r - low) / (max - low));
    }
    return 0;
}

int16_t RC_Channel::pwm_to_range_dz(uint16_t dzone) const
{
    return range_for(radio_in, dzone);
}

int16_t RC_Channel::pwm_to_range() const
{
    return pwm_to_range_dz(uint16_t(dead_zone.get()));
}

int16_t RC_Channel::get_control_in_zero_dz() const
{
    return type_in == ControlType::RANGE ? pwm_to_range_dz(0) : pwm_to_angle_dz(0);
}

int16_t RC_Channel::get_control_mid() const
{
    // An angle channel is centred on its trim, where the control value is 0.
    if (type_in != ControlType::RANGE) {
        return 0;
    }
    // The middle of the travel, not the trim. With 1100 to 1900, dead zone 30 and high_in 1000, a
    // pulse of 1500 gives 370000 / 770 = 480, slightly below half because of the dead zone.
    const uint16_t mid = uint16_t((int32_t(radio_min.get()) + radio_max.get()) / 2);
    return range_for(mid, uint16_t(dead_zone.get()));
}

// Scales each side of the trim to -1..1 without a dead zone. With trim 1300 and minimum 1100, a
// pulse of 1200 gives -0.5. A trim at or beyond the end on the pulse's side gives 0, which avoids
// dividing by zero.
float RC_Channel::norm_input() const
{
    const float reverse_mul = get_reverse() ? -1.0f : 1.0f;
    const int32_t offset = int32_t(radio_in) - radio_trim.get();
    float ret;
    if (offset < 0) {
        if (radio_min.get() >= radio_trim.get()) {
            return 0.0f;
        }
        ret = reverse_mul * float(offset) / float(radio_trim.get() - radio_min.get());
    } else {
        if (radio_max.get() <= radio_trim.get()) {
            return 0.0f;
        }
        ret = reverse_mul * float(offset) / float(radio_max.get() - radio_trim.get());
    }
    return constrain_float(ret, -1.0f, 1.0f);
}

float RC_Channel::norm_input_dz() const
{
    const int32_t low = int32_t(radio_trim.get()) - dead_zone.get();
    const int32_t high = int32_t(radio_trim.get()) + dead_zone.get();
    const float reverse_mul = get_reverse() ? -1.0f : 1.0f;
    const int32_t r = radio_in;
    float ret = 0.0f;
    // The second test requires some travel between the dead zone and the end of the range. Without
    // it the result stays 0.
    if (r < low && low > radio_min.get()) {
        ret = reverse_mul * float(r - low) / float(low - radio_min.get());
    } else if (r > high && radio_max.get() > high) {
        ret = reverse_mul * float(r - high) / float(radio_max.get() - high);
    }
    return constrain_float(ret, -1.0f, 1.0f);
}

float RC_Channel::norm_input_ignore_trim() const
{
    if (radio_max.get() <= radio_min.get()) {
        return 0.0f;
    }
    const float scale = get_reverse() ? -2.0f : 2.0f;
    // The fraction runs from 0 at the minimum to 1 at the maximum, and the next step moves it to
    // -1..1. Between 1100 and 1900, a pulse of 1700 is 0.75 and gives 0.5, or -0.5 when reversed.
    const float fraction = float(int32_t(radio_in) - radio_min.get()) / float(radio_max.get() - radio_min.get());
    return constrain_float(scale * (fraction - 0.5f), -1.0f, 1.0f);
}

uint8_t RC_Channel::percent_input() const
{
    const bool reverse = get_reverse();
    // The ends are settled first, so the division below only sees a pulse strictly between them:
    // the divisor is positive and the percentage fits its type. A pulse of 1300 between 1100 and
    // 1900 gives 25, or 75 when reversed.
    if (int32_t(radio_in) <= radio_min.get()) {
        return reverse ? 100 : 0;
    }
    if (int32_t(radio_in) >= radio_max.get()) {
        return reverse ? 0 : 100;
    }
    const uint8_t percent =
        uint8_t(100 * (int32_t(radio_in) - radio_min.get()) / (int32_t(radio_max.get()) - radio_min.get()));
    return reverse ? uint8_t(100 - percent) : percent;
}

// --- Overrides -------------------------------------------------------------------------

void RC_Channel::set_override(uint16_t value, uint32_t timestamp_ms)
{
    RC_Channels &channels = rc();
    // While overrides are switched off, new ones are dropped without a trace, but those already
    // stored stay in force until they are cleared or time out.
    if (!channels.gcs_overrides_enabled()) {
        return;
    }
    last_override_time = timestamp_ms != 0 ? timestamp_ms : NV_HAL::millis();
    override_value = value;
    // Lets RC_Channels::read_input() run a pass even when the receiver has delivered no new frame.
    channels.new_override_received();
}

void RC_Channel::clear_override()
{
    // The zero value is what ends the override, since has_override() tests it first. radio_in
    // keeps the overridden pulse until the next update().
    last_override_time = 0;
    override_value = 0;
}

bool RC_Channel::has_override() const
{
    if (override_value == 0) {
        return false;
    }
    const float timeout_s = rc().override_timeout_s();
    if (is_positive(timeout_s)) {
        const uint32_t timeout_ms = uint32_t(timeout_s * 1000.0f);
        // Unsigned subtraction keeps the age correct when the millisecond counter wraps. A timeout
        // under 1 ms truncates to 0 and counts as no override.
        return timeout_ms != 0 && NV_HAL::millis() - last_override_time < timeout_ms;
    }
    // 0 disables overrides; below 0 they hold for ever.
    return !is_zero(timeout_s);
}

// --- Switches --------------------------------------------------------------------------

bool RC_Channel::read_3pos_switch(AuxSwitchPos &position) const
{
    // The caller's position is left untouched when there is no valid pulse, which
    // get_aux_switch_pos() relies on. The limits themselves, 1200 and 1800, read as middle.
    if (!switch_pulse_valid(radio_in)) {
        return false;
    }
    if (radio_in < SWITCH_LOW_BELOW) {
        position = AuxSwitchPos::LOW;
    } else if (radio_in > SWITCH_HIGH_ABOVE) {
        position = AuxSwitchPos::HIGH;
    } else {
        position = AuxSwitchPos::MIDDLE;
    }
    // Reversal swaps low and high only when the option allows it, so by default a reversed channel
    // still reads its switch by raw pulse. Middle is its own mirror image.
    if (get_reverse() && rc().option_is_enabled(RC_Channels::Option::ALLOW_SWITCH_REV)) {
        if (position == AuxSwitchPos::LOW) {
            position = AuxSwitchPos::HIGH;
        } else if (position == AuxSwitchPos::HIGH) {
            position = AuxSwitchPos::LOW;
        }
    }
    return true;
}

RC_Channel::AuxSwitchPos RC_Channel::get_aux_switch_pos() const
{
    AuxSwitchPos position = AuxSwitchPos::LOW;
    read_3pos_switch(position);
    return position;
}

// Reports a change once, after the new position has been read unchanged for the debounce time. If
// a switch at 0 first reads 2 at 1000 ms, calls before 1200 ms return false, the first one from
// then on returns true, and later ones return false until the switch moves again.
bool RC_Channel::debounce_completed(int8_t position)
{
    if (position == switch_state.current_position) {
        // Back at the reported position, the pending candidate is dropped, so a brief glitch
        // cannot add its time to a later real move.
        switch_state.debounce_position = position;
        return false;
    }
    const uint32_t now = NV_HAL::millis();
    if (position != switch_state.debounce_position) {
        switch_state.debounce_position = position;
        switch_state.last_edge_time_ms = now;
        return false;
    }
    if (now - switch_state.last_edge_time_ms < SWITCH_DEBOUNCE_MS) {
        return false;
    }
    // The position counts as reported before the caller acts on it, so an action that fails is not
    // tried again until the switch moves.
    switch_state.current_position = position;
    return true;
}

bool RC_Channel::read_6pos_switch(int8_t &position)
{
    if (!switch_pulse_valid(radio_in)) {
        return false;
    }
    // Takes the first limit that is not below the pulse: 1360 is position 1, 1361 is position 2,
    // 1700 passes all four limits and is position 4, and 1750 is position 5. Reversal plays no
    // part.
    int8_t read = 5;
    if (radio_in < SIX_POS_5_FROM) {
        read = 4;
        for (int8_t i = 0; i < 4; i++) {
            if (radio_in <= SIX_POS_LIMITS[i]) {
                read = i;
                break;
            }
        }
    }
    // The raw reading is handed out even when the debounce is not complete, so callers act on it
    // only after a true result.
    position = read;
    return debounce_completed(read);
}

void RC_Channel::read_mode_switch()
{
    int8_t position;
    if (read_6pos_switch(position)) {
        mode_switch_changed(position);
    }
}

void RC_Channel::reset_mode_switch()
{
    // No reading is ever -1, so the present position counts as a change. The read that follows
    // cannot report it yet; with a valid pulse it only starts the debounce time.
    switch_state.current_position = -1;
    switch_state.debounce_position = -1;
    read_mode_switch();
}

bool RC_Channel::read_aux()
{
    const AUX_FUNC ch_option = get_option();
    if (ch_option == AUX_FUNC::DO_NOTHING) {
        return false;
    }
    // This function needs six positions, so it bypasses the 3-position path. It calls the
    // transmitter directly, without run_aux_function() and its log record, and returns true even
    // when no transmitter is present.
    if (ch_option == AUX_FUNC::VTX_POWER) {
        int8_t position;
        if (!read_6pos_switch(position)) {
            return false;
        }
        if (RC_Aux::VideoTX *vtx = RC_Channels::aux_targets().vtx()) {
            vtx->change_power(position);
        }
        return true;
    }
    AuxSwitchPos position;
    // The pulse check comes first, so an invalid pulse neither reaches the debounce nor disturbs
    // its state.
    if (!read_3pos_switch(position) || !debounce_completed(int8_t(position))) {
        return false;
    }
    // The function's own result is not passed on. True means that the switch moved and its
    // function was called, which RC_Channels uses to decide on logging the inputs.
    run_aux_function(ch_option, position, AuxFuncTriggerSource::RC);
    return true;
}

void RC_Channel::init_aux()
{
    // Uses the undebounced position, which is low when there is no valid pulse, and leaves the
    // debounce state alone.
    init_aux_function(get_option(), get_aux_switch_pos());
}
