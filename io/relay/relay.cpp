/*
 * Drives relay outputs on GPIO pins or DroneCAN hardpoints from per-relay settings. init() runs
 * first: it carries old settings over, then puts the relays in their start state. The public
 * switching calls filter by index or function and end in set_pin_by_instance(), which compares
 * with the present state before it switches and logs. Hardpoint states live in the dronecan
 * member, which both answers reads and feeds the periodic broadcast, so a hardpoint's state is the
 * last one commanded, not feedback.
 */
#include "io/relay/relay.h"

#include <stdio.h>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "can/manager/dronecan.h"
#include "core/logger/logger.h"

NV_Relay *NV_Relay::_singleton;
NV_Relay::LegacyIndexes *NV_Relay::_legacy;

namespace {

// Every library's old relay index stays unknown until the vehicle installs its own.
struct NoLegacyIndexes : NV_Relay::LegacyIndexes {
} no_legacy_indexes;

// The old layout of the relay group: relay n's pin at these element indexes, and one
// start state for all relays.
constexpr uint8_t OLD_PIN_INDEX[NV_Relay::MAX_RELAYS] = {0, 1, 2, 3, 5, 6};
// Falls in the gap that the pin indexes leave between 3 and 5.
constexpr uint8_t OLD_DEFAULT_INDEX = 4;
// The relay groups follow the old layout's indexes.
constexpr uint8_t FIRST_RELAY_INDEX = 7;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Relay_Params::var_info[] = {
    // What the relay is for; 0 none, 1 relay, 2 ignition, 3 parachute, 4 camera.
    PARAM_ROW_FLAGS("FUNCTION", 1, NV_Relay_Params, function, 0, NV_Param::FLAG_ENABLE),
    // GPIO pin; 1000-1015 DroneCAN hardpoints 0-15; -1 none.
    PARAM_ROW("PIN", 2, NV_Relay_Params, pin, -1),
    // A plain relay's state at start: 0 off, 1 on, 2 unchanged.
    PARAM_ROW("DEFAULT", 3, NV_Relay_Params, default_state, 0),
    PARAM_TABLE_END,
};

// Relay n's settings sit at element n - 1 of _params and take index 7 + n - 1, so relay 3 is "3_"
// at index 9. Indexes 0 to 6 must stay unused here, because convert_params() still looks up the
// old values under them.
#define RELAY_PARAMS_ROW(n)                                                                              \
    {#n "_", int32_t(offsetof(NV_Relay, _params) + (n - 1) * sizeof(NV_Relay_Params)),                  \
     NV_Param::group(NV_Relay_Params::var_info), NV_Param::FLAG_NESTED_OFFSET, FIRST_RELAY_INDEX + n - 1, \
     nv_var_type::GROUP}

const NV_Param::GroupInfo NV_Relay::var_info[] = {
    RELAY_PARAMS_ROW(1), RELAY_PARAMS_ROW(2), RELAY_PARAMS_ROW(3),
    RELAY_PARAMS_ROW(4), RELAY_PARAMS_ROW(5), RELAY_PARAMS_ROW(6),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Relay_Params::NV_Relay_Params()
{
    NV_Param::setup_object_defaults(this, var_info);
}

NV_Relay::NV_Relay()
{
    _singleton = this;
}

NV_Relay *NV::relay()
{
    return NV_Relay::get_singleton();
}

// --- Start-up ----------------------------------------------------------------------------

void NV_Relay::init()
{
    // Must come first: the loop works from the pins, functions and start states this may just have
    // saved.
    convert_params();
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const NV_Relay_Params &p = _params[i];
        const int16_t pin = p.pin.get();
        if (pin < 0 || !valid_function(p.function.get())) {
            continue;
        }
        // Hardpoint states begin at 0, and set_pin_by_instance() skips a state already in place,
        // so a relay that starts off would not get enabled by DroneCAN::set(). Enabling it here
        // lets populate_next_command() send that 0 too.
        if (is_hardpoint(pin)) {
            dronecan.enable(uint8_t(pin - HARDPOINT_FIRST_PIN));
        }
        // A relay with a special function starts off whatever its DEFAULT says.
        if (NV_Relay_Params::FUNCTION(p.function.get()) != NV_Relay_Params::FUNCTION::RELAY) {
            set_pin_by_instance(i, false);
            continue;
        }
        const NV_Relay_Params::DefaultState start = NV_Relay_Params::DefaultState(p.default_state.get());
        // Testing for the two known states means that NO_CHANGE and out-of-range settings both
        // leave the pin as it is.
        if (start == NV_Relay_Params::DefaultState::OFF || start == NV_Relay_Params::DefaultState::ON) {
            set_pin_by_instance(i, start == NV_Relay_Params::DefaultState::ON);
        }
    }
}

// Asks for parachute, ignition and camera in that order, so an index named twice takes the first.
// An unnamed relay is plain if it has a pin, which is why convert_params() must carry the pin over
// before calling this.
NV_Relay_Params::FUNCTION NV_Relay::legacy_function(uint8_t index) const
{
    LegacyIndexes &legacy = _legacy != nullptr ? *_legacy : no_legacy_indexes;
    int8_t named;
    if (legacy.parachute(named) && named == int8_t(index)) {
        return NV_Relay_Params::FUNCTION::PARACHUTE;
    }
    if (legacy.ignition(named) && named == int8_t(index)) {
        return NV_Relay_Params::FUNCTION::IGNITION;
    }
    if (legacy.camera(named) && named == int8_t(index)) {
        return NV_Relay_Params::FUNCTION::CAMERA;
    }
    return _params[index].pin.get() >= 0 ? NV_Relay_Params::FUNCTION::RELAY : NV_Relay_Params::FUNCTION::NONE;
}

// Older firmware kept one pin per relay and one start state for all of them, as 8-bit
// values, in the relay group's first elements.
void NV_Relay::convert_params()
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        NV_Relay_Params &p = _params[i];
        // A stored function marks a relay as already converted or set by hand, and later starts
        // must not overwrite it.
        if (p.function.configured()) {
            continue;
        }
        NV_Int8 old_pin;
        // A pin that is already configured wins over the old one, and a negative old pin is not
        // saved.
        if (!p.pin.configured() && NV_Param::get_param_by_index(this, OLD_PIN_INDEX[i], nv_var_type::INT8, &old_pin) &&
            old_pin.get() >= 0) {
            p.pin.set_and_save(old_pin.get());
        }
        const NV_Relay_Params::FUNCTION function = legacy_function(i);
        // Nothing marks this relay as converted, so the next init() looks at it again.
        if (function == NV_Relay_Params::FUNCTION::NONE) {
            continue;
        }
        p.function.set_and_save(int8_t(function));
        NV_Int8 old_default;
        // The single old start state is copied to each converted relay: an old 1 with relays 1 and
        // 2 in use saves DEFAULT 1 for both.
        if (NV_Param::get_param_by_index(this, OLD_DEFAULT_INDEX, nv_var_type::INT8, &old_default)) {
            p.default_state.set_and_save(old_default.get());
        }
    }
}

// --- Pins --------------------------------------------------------------------------------

// GPIO pins are numbered 0-255; any other pin that is not a hardpoint does nothing.
bool NV_Relay::get_pin(int16_t pin) const
{
    // Tested before the range check, which would turn away pins from 1000 up.
    if (is_hardpoint(pin)) {
        return dronecan.get(uint8_t(pin - HARDPOINT_FIRST_PIN));
    }
    if (pin < 0 || pin > UINT8_MAX) {
        return false;
    }
    // Asks for the same pin mode as set_pin(), so a read leaves the pin as a write would.
    hal.gpio->pinMode(uint8_t(pin), 1);
    return hal.gpio->read(uint8_t(pin)) != 0;
}

void NV_Relay::set_pin(int16_t pin, bool on)
{
    if (is_hardpoint(pin)) {
        dronecan.set(uint8_t(pin - HARDPOINT_FIRST_PIN), on);
        return;
    }
    if (pin < 0 || pin > UINT8_MAX) {
        return;
    }
    hal.gpio->pinMode(uint8_t(pin), 1);
    hal.gpio->write(uint8_t(pin), on ? 1 : 0);
}

void NV_Relay::set_pin_by_instance(uint8_t index, bool on)
{
    const int16_t pin = _params[index].pin.get();
    // An unchanged state is neither written nor logged, so repeated commands do not fill the log.
    // The index must be below MAX_RELAYS, which the callers ensure.
    if (pin < 0 || get_pin(pin) == on) {
        return;
    }
    set_pin(pin, on);
    if (NV_Logger *logger = NV::logger()) {
        logger->Write("RELY", "TimeUS,Instance,State", "QBB", NV_HAL::micros64(), index, uint8_t(on));
    }
}

// --- Switching ---------------------------------------------------------------------------

void NV_Relay::set(NV_Relay_Params::FUNCTION function, bool on)
{
    // Refuses NONE, which would otherwise match every unassigned relay that has a pin.
    if (!valid_function(int8_t(function))) {
        return;
    }
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        if (_params[i].function.get() == int8_t(function)) {
            set_pin_by_instance(i, on);
        }
    }
}

void NV_Relay::set(uint8_t index, bool on)
{
    // Calls by index reach plain relays only, so they cannot switch an ignition or parachute
    // relay.
    if (index < MAX_RELAYS && NV_Relay_Params::FUNCTION(_params[index].function.get()) == NV_Relay_Params::FUNCTION::RELAY) {
        set_pin_by_instance(index, on);
    }
}

// Inverts the state read back from the pin or hardpoint; set() then drops the request unless the
// relay is plain.
void NV_Relay::toggle(uint8_t index)
{
    if (index < MAX_RELAYS) {
        set(index, !get(index));
    }
}

bool NV_Relay::get(uint8_t index) const
{
    // Works for a relay of any function; false also stands for a bad index or a missing pin.
    return index < MAX_RELAYS && get_pin(_params[index].pin.get());
}

bool NV_Relay::enabled(uint8_t index) const
{
    return index < MAX_RELAYS && _params[index].pin.get() >= 0 &&
           NV_Relay_Params::FUNCTION(_params[index].function.get()) == NV_Relay_Params::FUNCTION::RELAY;
}

bool NV_Relay::enabled(NV_Relay_Params::FUNCTION function) const
{
    for (const NV_Relay_Params &p : _params) {
        if (p.function.get() == int8_t(function) && p.pin.get() >= 0) {
            return true;
        }
    }
    return false;
}

bool NV_Relay::arming_checks(size_t buflen, char *buffer) const
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const NV_Relay_Params &p = _params[i];
        const int16_t pin = p.pin.get();
        if (pin < 0 || !valid_function(p.function.get())) {
            continue;
        }
        char param_name[16];
        snprintf(param_name, sizeof(param_name), "RELAY%u_PIN", unsigned(i + 1));
        // Hardpoints are not GPIO pins and skip this check, but they still go through the conflict
        // check below.
        if (!is_hardpoint(pin) && !hal.gpio->check_pin_usable(pin, param_name, buffer, buflen)) {
            return false;
        }
        // Starting after i compares each pair once. With relays 1 and 3 both on pin 50, the
        // message names RELAY1_PIN and RELAY3_PIN.
        for (uint8_t j = uint8_t(i + 1); j < MAX_RELAYS; j++) {
            if (valid_function(_params[j].function.get()) && _params[j].pin.get() == pin) {
                snprintf(buffer, buflen, "pin conflict RELAY%u_PIN = RELAY%u_PIN", unsigned(i + 1), unsigned(j + 1));
                return false;
            }
        }
    }
    return true;
}

// --- DroneCAN hardpoints -----------------------------------------------------------------

void NV_Relay::DroneCAN::enable(uint8_t id)
{
    if (id < NUM_HARDPOINTS) {
        enabled[id] = 1;
    }
}

void NV_Relay::DroneCAN::set(uint8_t id, bool on)
{
    if (id >= NUM_HARDPOINTS) {
        return;
    }
    // The state is stored before the flag, so a hardpoint being enabled for the first time already
    // holds its new state.
    state[id] = on ? 1 : 0;
    enabled[id] = 1;
    // Sends the change at once; without a driver the stored state still waits for
    // populate_next_command().
    if (NV_DroneCAN *driver = NV_DroneCAN::get_dronecan(0)) {
        driver->broadcast(uavcan_equipment_hardpoint_Command{id, uint16_t(on ? 1 : 0)});
    }
}

bool NV_Relay::DroneCAN::populate_next_command(uint8_t &last, uavcan_equipment_hardpoint_Command &command) const
{
    // Starts just after `last` and reaches `last` itself at step 16, so a lone enabled hardpoint
    // is returned each time. From 15, step 1 wraps to 0.
    for (uint8_t step = 1; step <= NUM_HARDPOINTS; step++) {
        const uint8_t id = uint8_t((last + step) % NUM_HARDPOINTS);
        if (enabled[id] != 0) {
            command.hardpoint_id = id;
            command.command = state[id];
            last = id;
            return true;
        }
    }
    return false;
}
