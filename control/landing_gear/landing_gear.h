#pragma once

#include <stdint.h>

#include "core/param/param.h"

// Retractable landing gear on a servo output (function 29): deployed and retracted on
// command, automatically when the vehicle descends or climbs through set heights, with
// optional switches that tell the gear's position and the weight on the wheels. One
// object (a second stops the system).
class NV_LandingGear {
public:
    enum LandingGearCommand : uint8_t {
        LandingGear_Retract = 0,
        LandingGear_Deploy = 1,
    };
    enum LG_WOW_State : int8_t {
        LG_WOW_UNKNOWN = -1,
        LG_NO_WOW = 0,
        LG_WOW = 1,
    };
    enum LG_LandingGear_State : int8_t {
        LG_UNKNOWN = -1,
        LG_RETRACTED = 0,
        LG_DEPLOYED = 1,
        LG_RETRACTING = 2,
        LG_DEPLOYING = 3,
    };

    NV_LandingGear();
    NV_LandingGear(const NV_LandingGear &) = delete;
    NV_LandingGear &operator=(const NV_LandingGear &) = delete;

    static NV_LandingGear *get_singleton() { return _singleton; }

    // Enables a gear that was set up without LGR_ENABLE, makes the switches inputs and
    // applies the start-up position.
    void init();
    bool enabled() const { return _enable.get() != 0; }
    void deploy();
    void retract();
    void set_position(LandingGearCommand command);
    // The switch's position, or the commanded one without a switch.
    bool deployed();
    LG_WOW_State get_wow_state() const { return _weight_state; }
    LG_LandingGear_State get_gear_estimate() const { return _gear_estimate; }
    void retract_after_takeoff();
    void deploy_for_landing();
    // Regularly, with the height above ground (m): reads the switches and moves the gear
    // when the vehicle passes through the deploy or retract height.
    void update(float height_above_ground_m);

    static const NV_Param::GroupInfo var_info[];

private:
    static bool pin_set(int8_t pin) { return pin >= 0; }
    void log_state();

    NV_Int8 _enable;
    NV_Int8 _startup_behaviour;
    NV_Int8 _pin_deployed;
    NV_Int8 _pin_deployed_polarity;
    NV_Int8 _pin_wow;
    NV_Int8 _pin_wow_polarity;
    NV_Int16 _deploy_alt;
    NV_Int16 _retract_alt;
    NV_Int16 _options;

    bool _commanded_down = false;  // the commanded position: deployed
    bool _commanded_once = false;  // a command was given since start
    int16_t _prev_height_m = 0;
    LG_WOW_State _weight_state = LG_WOW_UNKNOWN;
    uint32_t _weight_change_ms = 0;
    LG_LandingGear_State _gear_estimate = LG_UNKNOWN;
    uint32_t _gear_change_ms = 0;

    static NV_LandingGear *_singleton;
};

namespace NV {
NV_LandingGear *landinggear();
}
