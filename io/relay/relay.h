#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/param.h"

struct uavcan_equipment_hardpoint_Command;

// The settings of one relay (RELAYn_).
class NV_Relay_Params {
public:
    // What a relay is for; values up to 25 are accepted, the others have no user here.
    enum class FUNCTION : uint8_t {
        NONE = 0,
        RELAY = 1,     // a plain relay, switched by users
        IGNITION = 2,  // the engine's ignition
        PARACHUTE = 3,
        CAMERA = 4,
        NUM_FUNCTIONS = 26,
    };

    // The state of a plain relay at start.
    enum class DefaultState : int8_t { OFF = 0, ON = 1, NO_CHANGE = 2 };

    NV_Relay_Params();
    NV_Relay_Params(const NV_Relay_Params &) = delete;
    NV_Relay_Params &operator=(const NV_Relay_Params &) = delete;

    NV_Int8 function;
    NV_Int16 pin;  // GPIO pin, 1000-1015 a DroneCAN hardpoint, -1 none
    NV_Int8 default_state;

    static const NV_Param::GroupInfo var_info[];
};

// Up to six on/off outputs, each on a GPIO pin or on a DroneCAN hardpoint (pins 1000 to
// 1015 are hardpoints 0 to 15), each with a function: a plain relay that users switch, or
// the relay of the camera, the parachute or an engine's ignition.
class NV_Relay {
public:
    static constexpr uint8_t MAX_RELAYS = 6;
    static constexpr int16_t HARDPOINT_FIRST_PIN = 1000;
    static constexpr uint8_t NUM_HARDPOINTS = 16;

    // The relay indexes (0-based, -1 none) that older firmware kept in the parachute,
    // engine and camera libraries, read once by the conversion of the old settings. The
    // vehicle installs them; until then no library names a relay.
    class LegacyIndexes {
    public:
        virtual bool parachute(int8_t &index) { (void)index; return false; }
        virtual bool ignition(int8_t &index) { (void)index; return false; }
        virtual bool camera(int8_t &index) { (void)index; return false; }

    protected:
        ~LegacyIndexes() = default;
    };

    // The hardpoints for the DroneCAN driver's periodic broadcast.
    class DroneCAN {
    public:
        // The next enabled hardpoint after `last` (round robin over all 16), with its
        // state as the command; false when none is enabled.
        bool populate_next_command(uint8_t &last, uavcan_equipment_hardpoint_Command &command) const;

        void set(uint8_t id, bool on);
        bool get(uint8_t id) const { return id < NUM_HARDPOINTS && state[id] != 0; }
        void enable(uint8_t id);

    private:
        volatile uint8_t state[NUM_HARDPOINTS] = {};
        volatile uint8_t enabled[NUM_HARDPOINTS] = {};
    };

    NV_Relay();
    NV_Relay(const NV_Relay &) = delete;
    NV_Relay &operator=(const NV_Relay &) = delete;

    static NV_Relay *get_singleton() { return _singleton; }
    static void set_legacy_indexes(LegacyIndexes *indexes) { _legacy = indexes; }

    // Carries over the old settings and gives every relay with a pin its start state.
    void init();

    // Every relay with that function.
    void set(NV_Relay_Params::FUNCTION function, bool on);
    // A plain relay, by index.
    void set(uint8_t index, bool on);
    void toggle(uint8_t index);
    bool get(uint8_t index) const;
    // A plain relay with a pin.
    bool enabled(uint8_t index) const;
    // Some relay with that function has a pin.
    bool enabled(NV_Relay_Params::FUNCTION function) const;

    bool arming_checks(size_t buflen, char *buffer) const;

    DroneCAN dronecan;

    static const NV_Param::GroupInfo var_info[];

private:
    static bool valid_function(int8_t function)
    {
        return function > int8_t(NV_Relay_Params::FUNCTION::NONE) &&
               function < int8_t(NV_Relay_Params::FUNCTION::NUM_FUNCTIONS);
    }
    static bool is_hardpoint(int16_t pin)
    {
        return pin >= HARDPOINT_FIRST_PIN && pin < HARDPOINT_FIRST_PIN + NUM_HARDPOINTS;
    }

    void convert_params();
    // The relay's function from the old settings and the other libraries' old indexes.
    NV_Relay_Params::FUNCTION legacy_function(uint8_t index) const;
    bool get_pin(int16_t pin) const;
    void set_pin(int16_t pin, bool on);
    // Switches relay `index`'s pin and logs the change.
    void set_pin_by_instance(uint8_t index, bool on);

    static NV_Relay *_singleton;
    static LegacyIndexes *_legacy;

    NV_Relay_Params _params[MAX_RELAYS];
};

namespace NV {
NV_Relay *relay();
}
