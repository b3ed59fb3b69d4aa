/*
 * Carries out servo and relay commands, either once or as a timed repeat. There is a single repeat
 * slot, shared by servos and relays, so an accepted repeat command replaces the one under way. The
 * repeat calls run the first step themselves and update_events() runs the rest as they fall due. A
 * one-off command to the output being repeated ends that repeat.
 */
#include "io/relay/servo_relay_events.h"

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "io/relay/relay.h"
#include "io/srv_channel/srv_channels.h"

NV_ServoRelayEvents *NV_ServoRelayEvents::_singleton;

namespace {

// A command's pulse for the scaled RC functions, as an angle of -4500..+4500.
constexpr uint16_t COMMAND_PWM_MIN = 1000;
constexpr uint16_t COMMAND_PWM_MAX = 2000;
// With the offset below, 1000 us gives 9000 - 13500 = -4500, 1500 us gives 0 and 2000 us gives
// 4500.
constexpr int32_t COMMAND_ANGLE_PER_US = 9;
constexpr int32_t COMMAND_ANGLE_OFFSET = 13500;

// Output functions a servo command may take over: none, pass-through, and the payloads
// that only commands drive.
bool commandable(int16_t function)
{
    using F = SRV_Channel::Aux_servo_function_t;
    switch (function) {
    case F::k_none:
    case F::k_manual:
    case F::k_gripper:
    case F::k_sprayer_pump:
    case F::k_epm:
        return true;
    default:
        return (function >= F::k_rcin1 && function <= F::k_rcin16) ||
               (function >= F::k_rcin1_mapped && function <= F::k_rcin16_mapped);
    }
}

// Twice the count (one step on, one step off), within the counter's range.
int16_t steps_of(int16_t count)
{
    // Doubled in 32 bits and then limited, since 20000 * 2 would not fit the counter. A count of 3
    // gives 6 steps, the first included.
    return int16_t(constrain_value(int32_t(count) * 2, int32_t(INT16_MIN), int32_t(INT16_MAX)));
}

}  // namespace

NV_ServoRelayEvents::NV_ServoRelayEvents()
{
    _singleton = this;
}

NV_ServoRelayEvents *NV::servorelayevents()
{
    return NV_ServoRelayEvents::get_singleton();
}

bool NV_ServoRelayEvents::servo_pulse(uint8_t ch, uint16_t pwm, uint16_t &pulse) const
{
    // Channels count from 1; 0 is caught before the subtraction would wrap it to 255.
    const SRV_Channel *c = ch >= 1 ? SRV_Channels::srv_channel(uint8_t(ch - 1)) : nullptr;
    if (c == nullptr) {
        return false;
    }
    const int16_t function = c->get_function();
    if (!commandable(function)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "ServoRelayEvent: Channel %d is already in use", int(ch));
        return false;
    }
    pulse = pwm;
    // These channels take a scaled value, so the pulse becomes an angle and then the channel's own
    // pulse: 1750 us is 1750 * 9 - 13500 = 2250.
    if (function >= SRV_Channel::k_rcin1_mapped && function <= SRV_Channel::k_rcin16_mapped) {
        const int32_t angle =
            int32_t(constrain_value(pwm, COMMAND_PWM_MIN, COMMAND_PWM_MAX)) * COMMAND_ANGLE_PER_US - COMMAND_ANGLE_OFFSET;
        pulse = c->pwm_from_scaled_value(float(angle));
    }
    return true;
}

// The channel must exist, as there is no null test here; callers look it up first.
void NV_ServoRelayEvents::set_servo_pulse(uint8_t ch, uint16_t pulse)
{
    SRV_Channel *c = SRV_Channels::srv_channel(uint8_t(ch - 1));
    c->set_output_pwm(pulse);
    c->ignore_small_rcin_changes();
}

bool NV_ServoRelayEvents::do_set_servo(uint8_t ch, uint16_t pwm)
{
    uint16_t pulse;
    if (!servo_pulse(ch, pwm, pulse)) {
        return false;
    }
    // Otherwise the next step of the repeat would overwrite this pulse. A refused command returns
    // earlier and leaves the repeat running.
    if (type == EventType::SERVO && channel == ch) {
        repeat = 0;
    }
    set_servo_pulse(ch, pulse);
    return true;
}

bool NV_ServoRelayEvents::do_set_relay(uint8_t relay, uint8_t state)
{
    NV_Relay *relays = NV::relay();
    if (relays == nullptr || !relays->enabled(relay)) {
        return false;
    }
    if (type == EventType::RELAY && channel == relay) {
        repeat = 0;
    }
    if (state <= 1) {
        relays->set(relay, state == 1);
    } else {
        relays->toggle(relay);
    }
    return true;
}

bool NV_ServoRelayEvents::do_repeat_servo(uint8_t ch, uint16_t pwm, int16_t count, uint16_t period_ms)
{
    uint16_t pulse;
    if (!servo_pulse(ch, pwm, pulse)) {
        return false;
    }
    type = EventType::SERVO;
    channel = ch;
    servo_value = pulse;
    // A cycle has two steps, so each lasts half the period; a period of 0 or 1 ms steps on every
    // update_events() call.
    delay_ms = period_ms / 2U;
    repeat = steps_of(count);
    run_step();
    return true;
}

bool NV_ServoRelayEvents::do_repeat_relay(uint8_t relay, int16_t count, uint32_t period_ms)
{
    NV_Relay *relays = NV::relay();
    if (relays == nullptr || !relays->enabled(relay)) {
        return false;
    }
    type = EventType::RELAY;
    channel = relay;
    delay_ms = period_ms / 2U;
    repeat = steps_of(count);
    // With a count of 0 this does nothing, and the earlier repeat has ended all the same.
    run_step();
    return true;
}

void NV_ServoRelayEvents::update_events()
{
    // The unsigned difference stays right when the millisecond counter wraps.
    if (repeat != 0 && NV_HAL::millis() - start_time_ms >= delay_ms) {
        run_step();
    }
}

// One step starts now: a relay toggles; a servo alternates between its pulse (even
// counts) and its trim (odd counts).
void NV_ServoRelayEvents::run_step()
{
    if (repeat == 0) {
        return;
    }
    // The next step is timed from this one's real start, so a late call delays later steps instead
    // of bunching them.
    start_time_ms = NV_HAL::millis();
    switch (type) {
    case EventType::RELAY:
        if (NV_Relay *relays = NV::relay()) {
            relays->toggle(channel);
        }
        break;
    case EventType::SERVO:
        if (SRV_Channel *c = channel >= 1 ? SRV_Channels::srv_channel(uint8_t(channel - 1)) : nullptr) {
            // A count of 2 runs as 4, 3, 2, 1: pulse, trim, pulse, trim, ending at trim. Negative
            // counts work too, as -2 is even and -1 odd.
            if ((repeat & 1) != 0) {
                c->set_output_pwm(uint16_t(c->get_trim()));
            } else {
                set_servo_pulse(channel, servo_value);
            }
        }
        break;
    }
    if (repeat > 0) {
        repeat--;
    } else {
        // For ever: the count alternates between the two phases.
        repeat = repeat == -1 ? -2 : -1;
    }
}
