/*
 * Maps output functions to channels and runs the shared output pass. Producers store a value per
 * function; calc_pwm turns the values into pulses, output_ch_all writes them to the driver and
 * push sends them and serves the SBUS, ESC and CAN outputs. The map is derived from the channels'
 * function parameters and is rebuilt by update_aux_servo_function, or on first lookup. Nearly all
 * state is static, but several methods go through _singleton, so the object must be constructed
 * before they are called.
 */
#include "io/srv_channel/srv_channels.h"

#include <stddef.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "can/manager/can_manager.h"
#include "can/manager/dronecan.h"
#include "can/piccolo_can/piccolo_can.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "io/rc_channel/rc_channels.h"

SRV_Channels *SRV_Channels::_singleton;
SRV_Channel *SRV_Channels::channels;
// Indexed by function number, so a number has to pass valid_function before it is used here. A
// value is kept even while no channel carries the function.
SRV_Channels::FunctionState SRV_Channels::functions[SRV_Channel::k_nr_aux_servo_functions];
Bitmask<SRV_Channel::k_nr_aux_servo_functions> SRV_Channels::function_mask;
bool SRV_Channels::initialised;
// One bit per channel whose function number is outside 0..155; such a channel has no entry in
// functions.
uint32_t SRV_Channels::invalid_mask;
uint32_t SRV_Channels::digital_mask;
uint32_t SRV_Channels::reversible_mask;
// Channels that write_channel skips and enable_aux_servos turns off. The mask is replaced as a
// whole, not added to.
uint32_t SRV_Channels::disabled_mask;
bool SRV_Channels::emergency_stop;

namespace {

// Log events of the emergency stop.
constexpr uint8_t EVENT_MOTORS_EMERGENCY_STOPPED = 54;
constexpr uint8_t EVENT_MOTORS_EMERGENCY_STOP_CLEARED = 55;

// Pulse limits of a digital (DShot) channel.
constexpr int16_t DIGITAL_MIN = 1000;
constexpr int16_t DIGITAL_MAX = 2000;
constexpr int16_t DIGITAL_TRIM_REVERSIBLE = 1500;

// Lets the switch code, which knows just the RC_Aux::Outputs interface, reach the static emergency
// stop.
struct EmergencyStopTarget : RC_Aux::Outputs {
    void set_emergency_stop(bool state) override { SRV_Channels::set_emergency_stop(state); }
};

}  // namespace

// One nested group per channel. The offset steps through obj_channels, so n = 3 points two
// SRV_Channel sizes past its start; n also serves as the stored index and as the name prefix,
// "3_".
#define SRV_CHANNEL_ROW(n)                                                                                  \
    {#n "_", int32_t(offsetof(SRV_Channels, obj_channels) + (n - 1) * sizeof(SRV_Channel)),                 \
     NV_Param::group(SRV_Channel::var_info), NV_Param::FLAG_NESTED_OFFSET, n, nv_var_type::GROUP}

// The indexes are the stored identity of the values; they never change.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SRV_Channels::var_info[] = {
    SRV_CHANNEL_ROW(1), SRV_CHANNEL_ROW(2), SRV_CHANNEL_ROW(3), SRV_CHANNEL_ROW(4),
    SRV_CHANNEL_ROW(5), SRV_CHANNEL_ROW(6), SRV_CHANNEL_ROW(7), SRV_CHANNEL_ROW(8),
    SRV_CHANNEL_ROW(9), SRV_CHANNEL_ROW(10), SRV_CHANNEL_ROW(11), SRV_CHANNEL_ROW(12),
    SRV_CHANNEL_ROW(13), SRV_CHANNEL_ROW(14), SRV_CHANNEL_ROW(15), SRV_CHANNEL_ROW(16),
    // Not used by a multirotor.
    PARAM_ROW_FLAGS("_AUTO_TRIM", 17, SRV_Channels, auto_trim, 0, NV_Param::FLAG_HIDDEN),
    // PWM frequency (Hz) of the timer groups without fast channels.
    PARAM_ROW("_RATE", 18, SRV_Channels, default_rate, 50),
    PARAM_NESTED_GROUP("_SBUS_", 20, SRV_Channels, sbus_out, NV_SBusOut),
    PARAM_NESTED_GROUP("_BLH_", 21, SRV_Channels, blheli, NV_BLHeli),
    // DShot frames per loop pass (0: on every push and every period between).
    PARAM_ROW("_DSHOT_RATE", 23, SRV_Channels, dshot_rate, 0),
    // What the DShot ESCs understand.
    PARAM_ROW("_DSHOT_ESC", 24, SRV_Channels, dshot_esc_type, 0),
    // Channels whose pins are GPIOs.
    PARAM_ROW("_GPIO_MASK", 26, SRV_Channels, gpio_mask, 0),
    // Scaled pass-through channels that go to their trim in RC failsafe.
    PARAM_ROW("_RC_FS_MSK", 44, SRV_Channels, rc_fs_mask, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SRV_Channels::SRV_Channels()
{
    _singleton = this;
    channels = obj_channels;
    NV_Param::setup_object_defaults(this, var_info);
    // The channel number is the bit position in all the masks and the index written to the driver,
    // so it must match the array position.
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        obj_channels[i].ch_num = i;
    }
}

RC_Aux::Outputs &SRV_Channels::aux_outputs()
{
    // Created on the first call and shared by all callers, so the returned reference stays valid
    // after the function returns.
    static EmergencyStopTarget target;
    return target;
}

// --- Start-up ----------------------------------------------------------------------------

void SRV_Channels::upgrade_parameters()
{
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        channels[i].function._convert_parameter_width(nv_var_type::INT8, 1.0f, false);
    }
}

void SRV_Channels::init(uint32_t motor_mask, NV_HAL::RCOutput::output_mode mode)
{
    blheli.init(motor_mask, mode);
    NV_Scheduler *scheduler = NV_Scheduler::get_singleton();
    // Without a scheduler the loop rate is passed as 0.
    hal.rcout->set_dshot_rate(uint8_t(dshot_rate.get()), scheduler != nullptr ? scheduler->get_loop_rate_hz() : 0);
}

void SRV_Channels::update_aux_servo_function()
{
    function_mask.clearall();
    for (FunctionState &f : functions) {
        // Just the mask is cleared. output_scaled stays, so a rebuild in flight does not drop the
        // values producers have stored.
        f.channel_mask = 0;
    }
    invalid_mask = 0;
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = channels[i];
        const int16_t f = c.function.get();
        // Both -1 and numbers from 156 up end here; using them as an index would reach outside
        // functions.
        if (!SRV_Channel::valid_function(f)) {
            invalid_mask |= 1U << i;
            continue;
        }
        c.aux_servo_function_setup();
        // Function 0 is valid too, so channels without a function are mapped under it. Several
        // channels may share one function, each adding its bit.
        function_mask.set(uint16_t(f));
        functions[f].channel_mask |= 1U << i;
    }
    initialised = true;
}

void SRV_Channels::ensure_initialised()
{
    // Lets a producer look up or configure a function before start-up has built the map.
    if (!initialised) {
        update_aux_servo_function();
    }
}

void SRV_Channels::enable_aux_servos()
{
    hal.rcout->set_default_rate(uint16_t(_singleton->default_rate.get()));
    // The rebuild comes first, so that a changed SERVOn_FUNCTION has its scaling and mask before
    // the driver's channels are switched.
    update_aux_servo_function();
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        SRV_Channel &c = channels[i];
        const int16_t f = c.function.get();
        if (!SRV_Channel::valid_function(f) || (disabled_mask & (1U << i)) != 0) {
            hal.rcout->disable_ch(i);
            continue;
        }
        hal.rcout->enable_ch(i);
        // These functions need no producer. Setting the pulse again on each call lets a changed
        // limit or trim take effect, and marking it as fixed keeps calc_pwm from replacing it.
        if (f >= SRV_Channel::k_min && f <= SRV_Channel::k_max) {
            const int16_t pulse = f == SRV_Channel::k_min    ? c.get_output_min()
                                  : f == SRV_Channel::k_trim ? c.get_trim()
                                                             : c.get_output_max();
            c.set_output_pwm(uint16_t(pulse));
            write_channel(i, uint16_t(pulse));
        }
    }
    // Runs after the loop, once the enabled state of all channels is settled.
    hal.rcout->update_channel_masks();
    _singleton->blheli.update();
}

void SRV_Channels::enable_by_mask(uint32_t mask)
{
    // Only adds channels: a clear bit leaves its channel as it was, and bits above 15 are ignored.
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        if ((mask & (1U << i)) != 0) {
            hal.rcout->enable_ch(i);
        }
    }
}

// --- Functions ---------------------------------------------------------------------------

void SRV_Channels::set_output_scaled(Function function, float value)
{
    if (!SRV_Channel::valid_function(function)) {
        return;
    }
    functions[function].output_scaled = value;
    // Hands the channels back from a fixed pulse to calc_pwm. This covers the channels mapped at
    // the time of the call; one that gains the function later keeps its fixed pulse until the next
    // call.
    SRV_Channel::have_pwm_mask &= ~functions[function].channel_mask;
}

float SRV_Channels::get_output_scaled(Function function)
{
    // Gives the value as stored, before any clamping to the channel's limit and before an
    // emergency stop zeroes it.
    return SRV_Channel::valid_function(function) ? functions[function].output_scaled : 0.0f;
}

// Visits the channels in ascending order, and none when the function is invalid or unassigned. The
// lookup builds the map if needed, so callers need no check of their own.
template <typename Action>
void SRV_Channels::for_each_channel_of(Function function, Action action)
{
    if (!function_assigned(function)) {
        return;
    }
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        if ((functions[function].channel_mask & (1U << i)) != 0) {
            action(channels[i]);
        }
    }
}

void SRV_Channels::set_output_pwm(Function function, uint16_t pulse)
{
    for_each_channel_of(function, [pulse](SRV_Channel &c) {
        // Storing the pulse as well as writing it matters: output_ch_all writes output_pwm in the
        // next pass and would otherwise bring the old pulse back.
        c.set_output_pwm(pulse);
        write_channel(c.ch_num, pulse);
    });
}

void SRV_Channels::set_output_limit(Function function, SRV_Channel::Limit limit)
{
    for_each_channel_of(function, [function, limit](SRV_Channel &c) {
        // The pulse is worked out per channel, since limits and reversal may differ between
        // channels of one function. It is stored, not written; output_ch_all sends it.
        const uint16_t pulse = c.get_limit_pwm(limit);
        c.set_output_pwm(pulse);
        // Raw pass-through takes the RC input: the input follows, so that the pulse holds.
        if (function == SRV_Channel::k_manual) {
            if (RC_Channel *rc_in = RC_Channels::rc_channel(c.ch_num)) {
                rc_in->set_radio_in(pulse);
            }
        }
    });
}

void SRV_Channels::set_angle(Function function, uint16_t angle)
{
    // The scaling is marked as chosen, so later rebuilds of the map keep it instead of the
    // table's.
    for_each_channel_of(function, [angle](SRV_Channel &c) { c.set_angle(angle); });
}

void SRV_Channels::set_range(Function function, uint16_t range)
{
    for_each_channel_of(function, [range](SRV_Channel &c) { c.set_range(range); });
}

bool SRV_Channels::function_assigned(Function function)
{
    if (!SRV_Channel::valid_function(function)) {
        return false;
    }
    ensure_initialised();
    return function_mask.get(uint16_t(function));
}

uint32_t SRV_Channels::get_output_channel_mask(Function function)
{
    ensure_initialised();
    // The whole set of channels is returned, where find_channel gives just the lowest.
    return SRV_Channel::valid_function(function) ? functions[function].channel_mask : invalid_mask;
}

bool SRV_Channels::find_channel(Function function, uint8_t &chan)
{
    const uint32_t mask = function_assigned(function) ? functions[function].channel_mask : 0;
    // __builtin_ctz is undefined for 0, so an empty mask has to leave here. A mask of 0x0A gives
    // channel 1.
    if (mask == 0) {
        return false;
    }
    chan = uint8_t(__builtin_ctz(mask));
    return true;
}

bool SRV_Channels::get_output_pwm(Function function, uint16_t &pulse)
{
    uint8_t chan;
    if (!find_channel(function, chan)) {
        return false;
    }
    // Recomputes first, so a value stored since the last pass already counts; this also updates
    // the channel's output_pwm. A channel with a fixed pulse returns that pulse. Other channels of
    // the function may have different limits and so different pulses.
    channels[chan].calc_pwm(functions[function].output_scaled);
    pulse = channels[chan].get_output_pwm();
    return true;
}

bool SRV_Channels::set_aux_channel_default(Function function, uint8_t chan)
{
    // True means that the function has a channel, not that it is on `chan`: it may already be on
    // another one.
    if (function_assigned(function)) {
        return true;
    }
    if (!SRV_Channel::valid_function(function) || chan >= NUM_SERVO_CHANNELS) {
        return false;
    }
    SRV_Channel &c = channels[chan];
    // Reached when the parameter was changed after the map was last built; the next rebuild adds
    // the channel.
    if (c.function.get() == function) {
        return true;
    }
    if (c.function.get() != SRV_Channel::k_none) {
        console_printf("Channel %u already assigned function %u\n", unsigned(chan + 1), unsigned(c.function.get()));
        return false;
    }
    c.function.set_and_default(function);
    // The scaling may date from the channel's earlier function, so the mark is cleared to let the
    // table's entry for the new function apply.
    c.flags = uint8_t(c.flags & ~SRV_Channel::FLAG_SCALING_FIXED);
    c.aux_servo_function_setup();
    // The map is extended in place, which makes the function usable at once without a full
    // rebuild.
    function_mask.set(uint16_t(function));
    functions[function].channel_mask |= 1U << chan;
    return true;
}

void SRV_Channels::set_rc_frequency(Function function, uint16_t frequency_hz)
{
    const uint32_t mask = function_assigned(function) ? functions[function].channel_mask : 0;
    if (mask != 0) {
        hal.rcout->set_freq(mask, frequency_hz);
    }
}

// --- Channels ----------------------------------------------------------------------------

int16_t SRV_Channels::channel_function(uint8_t chan)
{
    // 0 is also the number for no function, so a bad index or a call before construction looks
    // like an unused channel.
    return channels != nullptr && chan < NUM_SERVO_CHANNELS ? channels[chan].function.get() : 0;
}

bool SRV_Channels::is_GPIO(uint8_t chan)
{
    if (_singleton == nullptr || chan >= NUM_SERVO_CHANNELS) {
        return false;
    }
    return channels[chan].function.get() == SRV_Channel::k_GPIO ||
           (uint32_t(_singleton->gpio_mask.get()) & (1U << chan)) != 0;
}

void SRV_Channels::set_digital_outputs(uint32_t digital, uint32_t reversible)
{
    // Both masks gather bits over repeated calls; nothing here takes a channel out again.
    digital_mask |= digital;
    reversible_mask |= reversible;
    // Serial LED strings are digital too: their groups cannot carry pulses either.
    uint32_t timer_digital = digital;
    // The LED channels go into the local mask alone. They count when the driver works out the
    // disabled channels, but they do not become digital channels and keep their own pulse limits.
    for (int16_t f = SRV_Channel::k_LED_neopixel1; f <= SRV_Channel::k_LED_neopixel4; f++) {
        timer_digital |= get_output_channel_mask(Function(f));
    }
    for (int16_t f = SRV_Channel::k_ProfiLED_1; f <= SRV_Channel::k_ProfiLED_Clock; f++) {
        timer_digital |= get_output_channel_mask(Function(f));
    }
    disabled_mask = hal.rcout->get_disabled_channels(timer_digital);
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        if ((digital_mask & (1U << i)) == 0) {
            continue;
        }
        SRV_Channel &c = channels[i];
        const bool both_ways = (reversible_mask & (1U << i)) != 0;
        // Fixes the travel at 1000..2000. A reversible channel rests in the middle at 1500, a
        // one-way channel at the bottom, 1000.
        c.servo_min.set_and_default(DIGITAL_MIN);
        c.servo_max.set_and_default(DIGITAL_MAX);
        c.servo_trim.set_and_default(both_ways ? DIGITAL_TRIM_REVERSIBLE : DIGITAL_MIN);
    }
}

bool SRV_Channels::have_digital_outputs(uint32_t mask)
{
    // Asks for all channels of the mask, and an empty mask is false. With digital channels 0x0F,
    // 0x03 is true and 0x18 is false.
    return mask != 0 && (mask & digital_mask) == mask;
}

NV_HAL::RCOutput::DshotEscType SRV_Channels::get_dshot_esc_type()
{
    return NV_HAL::RCOutput::DshotEscType(_singleton->dshot_esc_type.get());
}

// --- Every pass --------------------------------------------------------------------------

void SRV_Channels::write_channel(uint8_t chan, uint16_t pulse)
{
    // The stored output_pwm is unaffected, so SBUS still carries the pulse of a channel skipped
    // here.
    if ((disabled_mask & (1U << chan)) == 0) {
        hal.rcout->write(chan, pulse);
    }
}

void SRV_Channels::calc_pwm()
{
    WITH_SEMAPHORE(_singleton->output_sem);
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        const int16_t f = channels[i].function.get();
        // The check guards the array index: a GPIO channel's -1 would read before the start of
        // functions.
        if (SRV_Channel::valid_function(f)) {
            channels[i].calc_pwm(functions[f].output_scaled);
        }
    }
}

void SRV_Channels::output_ch_all()
{
    // Covers channels without a valid function too; theirs stay at the stored pulse, 0 unless one
    // was set.
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        channels[i].output_ch();
    }
}

void SRV_Channels::cork()
{
    hal.rcout->cork();
}

void SRV_Channels::push()
{
    // The driver goes first, so the motor and servo pulses do not wait for the SBUS, telemetry and
    // CAN work.
    hal.rcout->push();
    _singleton->sbus_out.update();
    _singleton->blheli.update_telemetry();
    // The protocol of the first CAN driver alone selects the CAN output; the lookups may give
    // null, and then nothing is sent there.
    switch (NV::can().get_driver_type(0)) {
    case NV_CAN::Protocol::DroneCAN:
        if (NV_DroneCAN *dronecan = NV_DroneCAN::get_dronecan(0)) {
            dronecan->SRV_push_servos();
        }
        break;
    case NV_CAN::Protocol::PiccoloCAN:
        if (NV_PiccoloCAN *piccolo = NV_PiccoloCAN::get_pcan(0)) {
            piccolo->update();
        }
        break;
    default:
        break;
    }
}

void SRV_Channels::zero_rc_outputs()
{
    hal.rcout->cork();
    for (uint8_t i = 0; i < NUM_SERVO_CHANNELS; i++) {
        // Writes to the driver directly, so disabled channels are zeroed as well. The stored
        // pulses remain, and a later output_ch_all would send them again.
        hal.rcout->write(i, 0);
    }
    hal.rcout->push();
}

void SRV_Channels::set_emergency_stop(bool state)
{
    // Logs changes only, so a switch repeating its state does not fill the log. The flag is set
    // whether or not logging runs, and calc_pwm picks it up in its next run.
    if (state != emergency_stop) {
        NV_Logger *logger = NV::logger();
        if (logger != nullptr && logger->logging_started()) {
            logger->Write_Event(state ? EVENT_MOTORS_EMERGENCY_STOPPED : EVENT_MOTORS_EMERGENCY_STOP_CLEARED);
        }
    }
    emergency_stop = state;
}
