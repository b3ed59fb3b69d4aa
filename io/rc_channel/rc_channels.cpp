/*
 * Runs the channels as a set and connects them with the receiver, ground-station overrides and the
 * log. A vehicle calls init() once, which numbers the channels and applies their start-up
 * functions, and then read_input() repeatedly to move new pulses into them. read_aux_all() and
 * read_mode_switch() act on those pulses afterwards, and only while the input is valid. The static
 * methods reach the channels through the singleton, which the constructor sets.
 */
#include "io/rc_channel/rc_channels.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/system.h"
#include "core/common/bitmask.h"
#include "core/logger/logger.h"

// Static storage starts as null before any constructor runs, so the check in the constructor and
// the null tests below also hold during static initialisation.
RC_Channels *RC_Channels::_singleton;
RC_AuxTargets *RC_Channels::_aux_targets;

namespace {
// Every target absent.
struct NoTargets : RC_AuxTargets {
} no_targets;

// The highest function number whose duplicates count.
constexpr uint16_t MAX_CHECKED_OPTION = 255;
}  // namespace

// Rows of the library's settings, in the vehicle's group of channels.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RC_Channels::var_info[] = {
    // Seconds an override holds after its last refresh: 0 disables overrides, -1 keeps
    // them for ever.
    PARAM_ROW("OVERRIDE_TIME", 1, RC_Channels, _override_timeout, 3.0f),
    PARAM_ROW("OPTIONS", 2, RC_Channels, _options, 32),
    // Receiver protocols to look for, one bit each (1: all).
    PARAM_ROW("PROTOCOLS", 3, RC_Channels, _protocols, 1),
    // Seconds without a frame before the radio failsafe.
    PARAM_ROW("FS_TIMEOUT", 4, RC_Channels, _fs_timeout, 1.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

RC_Channels::RC_Channels()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("RC_Channels must be singleton");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

RC_Channels &rc()
{
    // Needs the RC_Channels object to exist. Code that may run earlier can use rc_channel(), which
    // returns null instead.
    return *RC_Channels::get_singleton();
}

RC_AuxTargets &RC_Channels::aux_targets()
{
    // Falls back to a set with no targets, so callers never test the set itself, only the single
    // target they ask it for.
    return _aux_targets != nullptr ? *_aux_targets : no_targets;
}

RC_Channel *RC_Channels::rc_channel(uint8_t chan)
{
    return _singleton != nullptr ? _singleton->channel(chan) : nullptr;
}

uint32_t RC_Channels::enabled_protocols()
{
    // Before the object exists the answer is 1, which stands for all protocols.
    return _singleton != nullptr ? uint32_t(_singleton->_protocols.get()) : 1U;
}

uint32_t RC_Channels::fs_timeout_ms() const
{
    return uint32_t(_fs_timeout.get() * 1000.0f);
}

// --- Start-up and the main loop --------------------------------------------------------

void RC_Channels::init()
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            // The index is both the receiver channel that update() reads and the number shown in
            // messages, so it has to be set before the start-up functions run.
            c->ch_in = i;
        }
    }
    init_aux_all();
}

void RC_Channels::init_aux_all()
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            c->init_aux();
        }
    }
    // Starts the debounce of the mode switch, so its boot position is reported as a change once it
    // has held.
    reset_mode_switch();
}

bool RC_Channels::read_input()
{
    // One pass serves both sources, since each channel picks its own in update(). Without a new
    // frame or a new override the channels keep their values and the time of the last input does
    // not move.
    if (hal.rcin->new_input()) {
        _has_had_rc_receiver = true;
    } else if (!_has_new_overrides) {
        return false;
    }
    _has_new_overrides = false;
    _last_input_ms = NV_HAL::millis();
    bool success = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            // The assignment form does not short-circuit, so the remaining channels are still
            // updated after one succeeds. The result is true if at least one had a source.
            success |= c->update();
        }
    }
    return success;
}

void RC_Channels::read_aux_all()
{
    if (!has_valid_input()) {
        return;
    }
    bool ran = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = channel(i)) {
            // Here too each channel is read, even after an earlier one ran its function.
            ran |= c->read_aux();
        }
    }
    NV_Logger *logger = NV::logger();
    // Records the pulses behind the switch actions, once per pass however many functions ran.
    if (ran && logger != nullptr) {
        logger->Write_RCIN();
    }
}

void RC_Channels::get_log_state(NV_LoggerLinks::RCInputState &state)
{
    // The array in the state needs room for NUM_RC_CHANNELS pulses.
    get_radio_in(state.radio_in, NUM_RC_CHANNELS);
    state.override_mask = get_override_mask();
    state.has_valid_input = has_valid_input();
    state.in_failsafe = in_rc_failsafe();
}

// --- The receiver ----------------------------------------------------------------------

uint8_t RC_Channels::get_radio_in(uint16_t *chans, uint8_t num_channels)
{
    // Clears the whole array first, so entries beyond the channels kept here read 0. The return
    // value counts only the filled ones.
    memset(chans, 0, num_channels * sizeof(*chans));
    const uint8_t read = num_channels < NUM_RC_CHANNELS ? num_channels : NUM_RC_CHANNELS;
    for (uint8_t i = 0; i < read; i++) {
        const RC_Channel *c = rc_channel(i);
        chans[i] = c != nullptr ? c->get_radio_in() : 0;
    }
    return read;
}

uint8_t RC_Channels::get_valid_channel_count()
{
    const uint8_t n = hal.rcin->num_channels();
    // A receiver can deliver more channels than are kept here, so the count is capped to what
    // callers can index.
    return n < NUM_RC_CHANNELS ? n : NUM_RC_CHANNELS;
}

int16_t RC_Channels::get_receiver_rssi()
{
    return hal.rcin->get_rssi();
}

int16_t RC_Channels::get_receiver_link_quality()
{
    return hal.rcin->get_rx_link_quality();
}

void RC_Channels::receiver_bind(int dsm_mode)
{
    hal.rcin->rc_bind(dsm_mode);
}

// --- Overrides -------------------------------------------------------------------------

void RC_Channels::set_override(uint8_t chan, uint16_t value, uint32_t timestamp_ms)
{
    if (chan >= NUM_RC_CHANNELS) {
        return;
    }
    if (RC_Channel *c = rc_channel(chan)) {
        c->set_override(value, timestamp_ms);
    }
}

void RC_Channels::clear_overrides()
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (RC_Channel *c = rc_channel(i)) {
            c->clear_override();
        }
    }
}

uint16_t RC_Channels::get_override_mask()
{
    uint16_t mask = 0;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        const RC_Channel *c = rc_channel(i);
        if (c != nullptr && c->has_override()) {
            // Bit 0 is the first channel: overrides on channels 1 and 3 give 0x0005.
            mask |= uint16_t(1U << i);
        }
    }
    return mask;
}

void RC_Channels::new_override_received()
{
    // read_input() consumes this flag, while the one below is not reset here and records that an
    // override has ever arrived.
    _has_new_overrides = true;
    _has_had_override = true;
}

// --- The flight-mode switch ------------------------------------------------------------

RC_Channel *RC_Channels::flight_mode_channel()
{
    // Channel numbers count from 1, so 5 becomes index 4. A null result makes the callers skip the
    // mode switch.
    const int8_t num = flight_mode_channel_number();
    if (num < 1 || num >= NUM_RC_CHANNELS) {
        return nullptr;
    }
    return channel(uint8_t(num - 1));
}

void RC_Channels::read_mode_switch()
{
    // Keeps a stale pulse from changing the flight mode after the input is lost.
    if (!has_valid_input()) {
        return;
    }
    if (RC_Channel *c = flight_mode_channel()) {
        c->read_mode_switch();
    }
}

void RC_Channels::reset_mode_switch()
{
    if (RC_Channel *c = flight_mode_channel()) {
        c->reset_mode_switch();
    }
}

bool RC_Channels::flight_mode_channel_conflicts_with_rc_option()
{
    const RC_Channel *c = flight_mode_channel();
    // Both uses would share the channel's debounce state, where 3-position and 6-position readings
    // would overwrite each other.
    return c != nullptr && c->get_option() != RC_Channel::AUX_FUNC::DO_NOTHING;
}

// --- Functions -------------------------------------------------------------------------

RC_Channel *RC_Channels::find_channel_for_option(RC_Channel::AUX_FUNC option)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        // When several channels carry the function, the one with the lowest index is returned.
        if (c != nullptr && c->get_option() == option) {
            return c;
        }
    }
    return nullptr;
}

bool RC_Channels::duplicate_options_exist()
{
    // One bit for each number from 0 to 255, hence the + 1.
    Bitmask<MAX_CHECKED_OPTION + 1> used;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        const RC_Channel *c = channel(i);
        if (c == nullptr) {
            continue;
        }
        // The cast turns a negative setting into a number above 255, which the next test skips.
        // Option 0 is skipped because many channels may have no function.
        const uint16_t option = uint16_t(c->option.get());
        if (option == 0 || option > MAX_CHECKED_OPTION) {
            continue;
        }
        // With 28 on channels 6 and 9, the bit is set at 6 and found at 9.
        if (used.get(option)) {
            return true;
        }
        used.set(option);
    }
    return false;
}

void RC_Channels::convert_options(RC_Channel::AUX_FUNC old_option, RC_Channel::AUX_FUNC new_option)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c != nullptr && c->get_option() == old_option) {
            // The new number is saved, so after a restart no channel matches the old one and the
            // conversion has nothing left to do.
            c->option.set_and_save(int16_t(new_option));
        }
    }
}
